// The pages of a Berkeley DB 1.85 hash file as its header places them, for
// tests that damage one. The header's words are big-endian (bucket size at
// byte 12, highest bucket at 40, header pages at 60, the overflow page
// counts of each split point from 68); a page's index is in the host's
// order: [entries n][n offsets][free space][data offset], where a link to
// an overflow page ends the offsets with [the page's address][0] (the
// address: split point << 11 | page within it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ks::testing {

namespace hash_file_detail {

inline size_t Word(const std::vector<unsigned char>& f, size_t at) {
  return (size_t{f[at]} << 24) | (size_t{f[at + 1]} << 16) | (size_t{f[at + 2]} << 8) | f[at + 3];
}

// The page number of a bucket, as the library computes it.
inline size_t BucketPage(const std::vector<unsigned char>& f, size_t bucket) {
  size_t log2 = 0;
  while ((size_t{1} << log2) < bucket + 1) ++log2;
  return bucket + Word(f, 60) + (bucket != 0 ? Word(f, 68 + 4 * (log2 - 1)) : 0);
}

}  // namespace hash_file_detail

// The byte offsets of the file's bucket pages, bucket 0 first.
inline std::vector<size_t> HashBucketPages(const std::vector<unsigned char>& file) {
  std::vector<size_t> pages;
  const size_t bsize = hash_file_detail::Word(file, 12);
  for (size_t b = 0; b <= hash_file_detail::Word(file, 40); ++b) {
    pages.push_back(hash_file_detail::BucketPage(file, b) * bsize);
  }
  return pages;
}

// Gives the page of a bucket a link to itself as its overflow page (an
// overflow address whose page number within its split point s is 0 names
// the page of bucket 2^s - 1): the library's walk then goes round that page
// for ever, handing out its records again and again. The first such bucket
// page from bucket 1 on that has room for the link, or has one already;
// false when none has.
inline bool LinkABucketPageToItself(std::vector<unsigned char>* file) {
  auto get = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, file->data() + at, 2);
    return static_cast<unsigned>(v);
  };
  auto set = [&](size_t at, unsigned v) {
    const auto w = static_cast<uint16_t>(v);
    std::memcpy(file->data() + at, &w, 2);
  };
  const size_t bsize = hash_file_detail::Word(*file, 12), maxBucket = hash_file_detail::Word(*file, 40);
  for (unsigned split = 1; split < 16 && (size_t{1} << split) - 1 <= maxBucket; ++split) {
    const size_t at = hash_file_detail::BucketPage(*file, (size_t{1} << split) - 1) * bsize;
    if (at + bsize > file->size()) continue;
    const unsigned n = get(at), addr = split << 11;
    if (n >= 2 && get(at + 2 * n) == 0) {
      set(at + 2 * (n - 1), addr);  // a link already: to itself instead
      return true;
    }
    const unsigned freeSpace = get(at + 2 * (n + 1)), dataAt = get(at + 2 * (n + 2));
    if (freeSpace < 4 || 2 * (n + 5) > bsize) continue;
    set(at + 2 * (n + 1), addr);
    set(at + 2 * (n + 2), 0);
    set(at + 2 * (n + 3), freeSpace - 4);
    set(at + 2 * (n + 4), dataAt);
    set(at, n + 2);
    return true;
  }
  return false;
}

}  // namespace ks::testing
