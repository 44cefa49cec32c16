// OID look-ups by bytes, as certificate decoding makes them: the security
// library's table against OpenSSL's object table (OBJ_obj2nid) on the same
// OIDs, with 1 and 8 threads in one run. Prints look-ups per second, the
// 8-thread rate over the 1-thread one, and the ratio to OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "security/lib/util/oid.h"

namespace {

// Every built-in OID, and a few that are not in the table (SHA-256 with RSA,
// the PKIX extended key usages, an EC curve), as certificates carry them.
std::vector<std::vector<uint8_t>> Oids() {
  std::vector<std::vector<uint8_t>> oids;
  for (int tag = 1; tag < OIDTAG_TOTAL; ++tag) {
    const SECOidEntry* e = SECOID_FindOIDByTag(static_cast<SECOidTag>(tag));
    oids.emplace_back(e->oid.data, e->oid.data + e->oid.len);
  }
  oids.push_back({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b});
  oids.push_back({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});
  oids.push_back({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02});
  oids.push_back({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
  return oids;
}

const std::vector<std::vector<uint8_t>>& AllOids() {
  static const auto* oids = new std::vector<std::vector<uint8_t>>(Oids());
  return *oids;
}

void OursLookup(benchmark::State& state) {
  const auto& oids = AllOids();
  std::vector<SECItem> items;
  for (const auto& o : oids) items.push_back({0, const_cast<uint8_t*>(o.data()), static_cast<unsigned>(o.size())});
  size_t i = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SECOID_FindOIDTag(&items[i % items.size()]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void PeerLookup(benchmark::State& state) {
  const auto& oids = AllOids();
  std::vector<ASN1_OBJECT*> objects;
  // Objects made from the bytes alone carry no number yet, so OBJ_obj2nid
  // searches the table as a decoded certificate's OIDs are searched.
  for (const auto& o : oids) {
    objects.push_back(ASN1_OBJECT_create(NID_undef, const_cast<uint8_t*>(o.data()), static_cast<int>(o.size()),
                                         nullptr, nullptr));
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OBJ_obj2nid(objects[i % objects.size()]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (ASN1_OBJECT* o : objects) ASN1_OBJECT_free(o);
}

BENCHMARK(OursLookup)->Name("ours/OID lookup")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(PeerLookup)->Name("openssl/OID lookup")->Threads(1)->Threads(8)->UseRealTime();

// Collects look-ups per second by side and thread count, and prints them
// with the 8-thread scaling and the ratio to OpenSSL.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string side = name.substr(0, name.find('/'));
      rates_[side][static_cast<int>(run.threads)] = rate->second.value;
    }
  }
  void Print() const {
    std::printf("\n%-10s %16s %16s %10s\n", "side", "1 thread /s", "8 threads /s", "8 over 1");
    for (const auto& [side, byThreads] : rates_) {
      const auto one = byThreads.find(1), eight = byThreads.find(8);
      if (one == byThreads.end() || eight == byThreads.end()) continue;
      std::printf("%-10s %16.3g %16.3g %9.2fx\n", side.c_str(), one->second, eight->second, eight->second / one->second);
    }
    const auto ours = rates_.find("ours"), peer = rates_.find("openssl");
    if (ours != rates_.end() && peer != rates_.end()) {
      for (int threads : {1, 8}) {
        if (ours->second.count(threads) != 0 && peer->second.count(threads) != 0)
          std::printf("ratio ours / OpenSSL, %d thread(s): %.2f\n", threads,
                      ours->second.at(threads) / peer->second.at(threads));
      }
    }
    std::printf("(look-ups per second over all threads; above 1 means faster than OpenSSL)\n");
  }

 private:
  std::map<std::string, std::map<int, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
