// NLS_ConvertBuffer against iconv(3) in one run; prints the ratios at the
// end (above 1: faster than iconv).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Converts all of the input in one call. Four output bytes per input byte is enough even for
// one-byte ASCII going to UCS-4. iconv stops at a character the target lacks, so the result then
// holds only what came before it, and Text relies on getting an empty result for a lone unmappable
// character.
Bytes IconvAll(const char* from, const char* to, const Bytes& in) {
  iconv_t h = iconv_open(to, from);
  Bytes out(in.size() * 4 + 16);
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  char* op = reinterpret_cast<char*>(out.data());
  std::size_t il = in.size(), ol = out.size();
  iconv(h, &ip, &il, &op, &ol);
  iconv_close(h);
  // iconv counts ol down by what it writes: a 3-byte input gets 28 bytes of room, and one UCS-4
  // character leaves 24, so 4 remain.
  out.resize(out.size() - ol);
  return out;
}

// About 1 MiB of UTF-8: mostly the characters of the set, some ASCII.
Bytes Text(const char* glibcSet, std::size_t bytes) {
  // The fixed seed gives the same text on every run, so results can be compared between runs.
  std::mt19937 rng(7);
  std::vector<char32_t> pool;
  // Characters the set can hold, found by asking iconv once.
  for (char32_t c = 0x20; c < 0xFFFF && pool.size() < 6000; c += (c < 0x3000 ? 1 : 3)) {
    // Surrogate codes are not characters.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Big-endian UCS-4. The upper two bytes stay zero because c is below 0xFFFF: 0x4E16 becomes 00
    // 00 4E 16.
    unsigned char u[4] = {0, 0, static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
    Bytes one(u, u + 4);
    if (!IconvAll("UCS-4BE", glibcSet, one).empty()) pool.push_back(c);
  }
  std::u32string text;
  std::size_t approx = 0;
  while (approx < bytes) {
    // One draw in four is printable ASCII, 0x20 to 0x7E; the rest come from the pool.
    char32_t c = rng() % 4 == 0 ? static_cast<char32_t>(0x20 + rng() % 95) : pool[rng() % pool.size()];
    text.push_back(c);
    // An estimate only: two-byte characters are counted as three, so the text can come out shorter
    // than asked.
    approx += c < 0x80 ? 1 : 3;
  }
  Bytes ucs4;
  for (char32_t c : text)
    for (int s = 24; s >= 0; s -= 8) ucs4.push_back(static_cast<unsigned char>(c >> s));
  // The result is UTF-8 whatever the set; main converts it to the set's own bytes.
  return IconvAll("UCS-4BE", "UTF-8", ucs4);
}

// In both name pairs index 0 is the source encoding and index 1 the target; input is already in
// the source encoding.
struct Case {
  std::string name;
  const char* ours[2];
  const char* glibc[2];
  Bytes input;
  bool openPerCall = false;  // the peer opens and closes its handle every time, as we do
};

// Static, because the registered benchmarks keep pointers to the elements until they have run.
std::vector<Case>& Cases() {
  static std::vector<Case> cases;
  return cases;
}

// The output buffer is allocated once, outside the timed loop. Encodings are passed by name on
// each call, so whatever the call does to find them is part of the measured time.
void Ours(benchmark::State& state, const Case* c) {
  Bytes out(c->input.size() * 4 + 64);
  for (auto _ : state) {
    unsigned written = 0;
    std::int32_t s = NLS_ConvertBuffer(c->ours[0], c->ours[1], c->input.data(),
                                       static_cast<unsigned>(c->input.size()), out.data(),
                                       static_cast<unsigned>(out.size()), &written);
    if (s != NLS_SUCCESS) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->input.size()));
}

// iconv_open takes the target first, hence glibc[1] before glibc[0].
void Peer(benchmark::State& state, const Case* c) {
  iconv_t h = iconv_open(c->glibc[1], c->glibc[0]);
  Bytes out(c->input.size() * 4 + 64);
  for (auto _ : state) {
    // Exactly one handle is open on entering and leaving each pass, so the single close after the
    // loop balances.
    if (c->openPerCall) {
      iconv_close(h);
      h = iconv_open(c->glibc[1], c->glibc[0]);
    }
    // Puts the handle back in its initial state, so that no pass depends on the one before.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(c->input.data()));
    char* op = reinterpret_cast<char*>(out.data());
    std::size_t il = c->input.size(), ol = out.size();
    if (iconv(h, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) state.SkipWithError("iconv failed");
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->input.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and aggregates such as means stay out of the table. With repetitions, the last
      // run of a name overwrites the earlier ones.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      // Only the first slash splits, since case names contain one too: "ours/utf8_to_ucs4/short"
      // gives "ours" and "utf8_to_ucs4/short".
      std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      (name.substr(0, slash) == "ours" ? ours_ : peer_)[name.substr(slash + 1)] =
          run.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    std::printf("\n%-32s %12s %12s %8s\n", "case", "ours", "iconv", "ratio");
    for (const auto& [what, t] : ours_) {
      auto it = peer_.find(what);
      // A case measured on one side only, for instance because of a filter, has no ratio.
      if (it == peer_.end()) continue;
      std::printf("%-32s %12.1f %12.1f %8.2fx\n", what.c_str(), t, it->second, it->second / t);
    }
    std::printf("(time per conversion; ratio = iconv time / our time)\n");
  }

 private:
  std::map<std::string, double> ours_, peer_;
};

}  // namespace

int main(int argc, char** argv) {
  ks::nls::SetFailureReporting(false);
  NLS_EncInitialize(nullptr, nullptr);
  NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
  NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
  NLS_RegisterStaticLibrary(_STATICLINK_KSSB_);

  // Mixes UTF-8 sequences of one to four bytes.
  const std::string shortText = "Grüße, 世界 — καλημέρα 😀";
  Bytes shortUtf8(shortText.begin(), shortText.end());
  Bytes bigUtf8 = Text("UTF-8", 1 << 20);
  auto& cases = Cases();
  cases.push_back({"utf8_to_ucs4/short", {"UTF-8", "ISO-10646-UCS-4"}, {"UTF-8", "UCS-4BE"}, shortUtf8});
  cases.push_back({"ucs4_to_utf8/short", {"ISO-10646-UCS-4", "UTF-8"}, {"UCS-4BE", "UTF-8"},
                   IconvAll("UTF-8", "UCS-4BE", shortUtf8)});
  cases.push_back({"utf8_to_ucs4/short_open", {"UTF-8", "ISO-10646-UCS-4"}, {"UTF-8", "UCS-4BE"},
                   shortUtf8, true});
  cases.push_back({"utf8_to_ucs4/1MiB", {"UTF-8", "ISO-10646-UCS-4"}, {"UTF-8", "UCS-4BE"}, bigUtf8});
  cases.push_back({"ucs4_to_utf8/1MiB", {"ISO-10646-UCS-4", "UTF-8"}, {"UCS-4BE", "UTF-8"},
                   IconvAll("UTF-8", "UCS-4BE", bigUtf8)});
  struct Set {
    const char* label;
    const char* ours;
    const char* glibc;
  };
  for (const Set& s : {Set{"sjis", "Shift_JIS", "SJIS"},
                       Set{"eucjp", "Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC-JP"},
                       Set{"big5", "Big5", "BIG5"}, Set{"gb2312", "GB2312", "EUC-CN"},
                       Set{"euckr", "KS_C_5601-1987", "EUC-KR"}}) {
    Bytes utf8 = Text(s.glibc, 1 << 20);
    Bytes native = IconvAll("UTF-8", s.glibc, utf8);
    // Two bytes per character are enough, as Text picks nothing above 0xFFFF.
    Bytes ucs2 = IconvAll("UTF-8", "UCS-2BE", utf8);
    cases.push_back({std::string(s.label) + "_to_ucs2/1MiB", {s.ours, "ISO-10646-UCS-2"},
                     {s.glibc, "UCS-2BE"}, native});
    cases.push_back({std::string("ucs2_to_") + s.label + "/1MiB", {"ISO-10646-UCS-2", s.ours},
                     {"UCS-2BE", s.glibc}, ucs2});
  }
  // Takes the address of the vector's elements, so no case may be added from here on: growth would
  // move them.
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(("ours/" + c.name).c_str(), Ours, &c);
    benchmark::RegisterBenchmark(("iconv/" + c.name).c_str(), Peer, &c);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  NLS_EncTerminate();
  return 0;
}
