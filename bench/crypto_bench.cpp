// Sealing figures, each beside raw OpenSSL measured in the same loop:
//  - Encrypt (fresh random nonce, AES-256-GCM, nonce | ciphertext | tag) beside an EVP
//    AES-256-GCM seal with one reused context and a nonce from the same random source;
//  - Decrypt beside an EVP open of the same box with one reused context.
// Counters: our and raw throughput in MB/s, and "ratio" = our time / raw time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <vector>

#include "lib/crypto/cipher.h"

namespace {

using Clock = std::chrono::steady_clock;
using q7::Bytes;

// EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so this length must not
// shrink.
const Bytes kKey(32, 0x42);

// Owns one context that each call re-initialises, so its allocation stays outside the timings.
// Don't copy it: both copies would free ctx.
struct RawGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }

  bool Seal(const Bytes& plain, Bytes& out) {
    // For 64 plain bytes the box is 92: nonce at 0-11, ciphertext at 12-75, tag at 76-91.
    out.resize(12 + plain.size() + 16);
    int len = 0;
    // The order matters: the nonce must be in place before init reads it, and the tag exists only
    // after the final call.
    return RAND_bytes(out.data(), 12) == 1 &&
           EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), out.data()) == 1 &&
           EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(),
                             static_cast<int>(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  }
  // The box must hold at least 28 bytes (nonce and tag), since n is unsigned and would wrap; 92
  // gives 64.
  bool Open(const Bytes& box, Bytes& out) {
    const std::size_t n = box.size() - 28;
    out.resize(n);
    // Copied because the ctrl call takes a non-const pointer and box is const.
    Bytes tag(box.end() - 16, box.end());
    int len = 0;
    // The tag must be set before the final call, which verifies it; until that succeeds, out holds
    // unauthenticated plaintext.
    return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), box.data()) == 1 &&
           EVP_DecryptUpdate(ctx, out.data(), &len, box.data() + 12, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Report(benchmark::State& state, Clock::duration ours, Clock::duration raw) {
  // 1000 iterations of 4096 bytes make 4,096,000 bytes; 2 ms for ours and 1 ms for raw give 2048
  // and 4096 MB/s, ratio 2.
  const double bytes =
      static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.counters["ours_MBps"] = bytes / Seconds(ours) / 1e6;
  state.counters["raw_MBps"] = bytes / Seconds(raw) / 1e6;
  state.counters["ratio"] = Seconds(ours) / Seconds(raw);
  // The library divides this by the whole loop's time, both sides included, so its rate falls
  // below either counter.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Encrypt(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  RawGcm raw;
  Bytes box;
  Clock::duration ours{}, ref{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sealed = q7::crypto::Encrypt(plain, kKey);
    auto t1 = Clock::now();
    const bool ok = raw.Seal(plain, box);
    auto t2 = Clock::now();
    // Checked after t2, so error handling counts towards neither side.
    if (!sealed || !ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(box);
    ours += t1 - t0;
    ref += t2 - t1;
  }
  Report(state, ours, ref);
}
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_Decrypt(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Sealed once, outside the loop; raw.Open can read it because both sides share one box layout.
  const Bytes box = *q7::crypto::Encrypt(plain, kKey);
  RawGcm raw;
  Bytes out;
  Clock::duration ours{}, ref{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto opened = q7::crypto::Decrypt(box, kKey);
    auto t1 = Clock::now();
    const bool ok = raw.Open(box, out);
    auto t2 = Clock::now();
    if (!opened || !ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
    benchmark::DoNotOptimize(out);
    ours += t1 - t0;
    ref += t2 - t1;
  }
  Report(state, ours, ref);
}
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
