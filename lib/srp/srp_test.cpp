/*
 * Checks the group table, the number conversions and whole client/server exchanges, against fixed
 * vectors and against each other. A run builds both roles on one group, swaps their public values
 * through SetOthersPublic, derives the key on both sides, and only then computes M and the proofs.
 * Fixed takes the place of the random source, so a run can be repeated and compared with the hex
 * strings in Vectors. The failure tests call steps too early or feed bad values and compare the
 * exact error text, so rewording a message in the library breaks them.
 */
#include "lib/srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace q7::srp {
namespace {

std::string Hex(const Bytes& b) { return HexEncode(b); }

// Miller-Rabin with a few fixed bases: enough to catch a mistyped digit in a published prime,
// fast enough for the 8192-bit group.
bool ProbablyPrime(const Number& n) {
  BN_CTX* ctx = BN_CTX_new();
  Number d = n, one(1), nm1, x;
  BN_sub(nm1.get(), n.get(), one.get());
  BN_copy(d.get(), nm1.get());
  // Writes n - 1 as 2^s * d with d odd: n = 13 gives 12, two halvings, d = 3 and s = 2. n must be
  // above 1, since for n = 1 the value to halve is 0, which never becomes odd.
  int s = 0;
  while (!BN_is_odd(d.get())) {
    BN_rshift1(d.get(), d.get());
    ++s;
  }
  bool prime = true;
  for (std::uint64_t base : {2u, 3u, 7u}) {
    // For a prime n, base^d is 1 or n - 1, or reaches n - 1 by repeated squaring. With n = 13 and
    // base 2, 2^3 = 8 is neither, but 8^2 mod 13 = 12, so base 2 does not count against 13.
    BN_mod_exp(x.get(), Number(base).get(), d.get(), n.get(), ctx);
    if (BN_is_one(x.get()) || x == nm1) continue;
    bool witness = true;
    // Only s - 1 squarings are tried, because one more would give base^(n-1). When n is a safe
    // prime, s is 1, the loop body does not run and the first power decides alone.
    for (int i = 1; i < s && witness; ++i) {
      BN_mod_sqr(x.get(), x.get(), n.get(), ctx);
      if (x == nm1) witness = false;
    }
    // The verdict is kept and the loop goes on instead of returning, so ctx is released at the
    // single exit below.
    if (witness) prime = false;
  }
  BN_CTX_free(ctx);
  return prime;
}

// Dereferences the decoded value without a check, so it is meant for literals known to be
// well-formed hex.
Bytes Unhex(std::string_view hex) { return *HexDecode(hex); }

Number N(std::string_view hex) { return *Number::FromHex(hex); }

// A secret source that hands out fixed bytes, right-aligned in the requested size.
SecretSource Fixed(std::string_view hex) {
  // Decoded once and captured by value: the returned source owns its bytes and hands out the same
  // ones on each call.
  Bytes value = Unhex(hex);
  return [value](std::span<std::uint8_t> out) -> Status {
    // A value that does not fit is refused rather than cut, since a shortened secret would be a
    // different exponent and the vectors would no longer match.
    if (value.size() > out.size()) return Error("fixed secret too long");
    // The zeros in front keep the big-endian value: "05" in a 32-byte buffer becomes 31 zero bytes
    // and then 05, still the number 5.
    std::fill(out.begin(), out.end(), 0);
    std::copy(value.begin(), value.end(), out.end() - static_cast<long>(value.size()));
    return {};
  };
}

const Group& G3() { return *GetGroup(3); }
// FromHex has to accept an odd number of digits here, as the constant has 63.
Number HandshakeK() { return *Number::FromHex(kHandshakeMultiplier); }

// Values printed by testdata/vectors.py (plain Python integers and hashlib).
struct Vectors {
  // The client's secret exponent, given to Fixed. It is 32 bytes long, exactly what is drawn for
  // group 3.
  static constexpr std::string_view a =
      "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393";
  // The server's secret exponent, used the same way.
  static constexpr std::string_view b =
      "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20";
  static constexpr std::string_view salt = "beb25379d1a8581eb5a727673a2441ee";
  static constexpr std::string_view identity = "3f0a9c52-user-0001";
  // x goes to the client and v to the server; the two must belong together or the keys differ.
  static constexpr std::string_view x =
      "646bdcb7128b555598cc3f61cf1122b9137fe543e7a6665bfca038f3bafae1e9";
  static constexpr std::string_view v =
      "2a440277e62c294801ae512791a75f7fa89ef4e6bcf4d0f4d7324b7bac783e885a188f8a767b289db0540b5f10ef"
      "b6d2be7bb2dfe4053fea1832334f360cc1901b5039f56eea7934c0ba55146e0667881df476a620863fedc9f3051c"
      "4f2863822e87e1588074cde7726dda7156cc42cfc5b0fadce8cd31f7a4ef7be15a1fd6668743e882caa5a7880bf6"
      "1c671204ae5d1080e04292fa9aa7cd81439260068b774a7be5b4593638c6c04c9881ea439ecccece448d404e7678"
      "6882bff63adfd6ec4d3235a73442c5900716c44c02d222eafb2a96e5ad007caa3b8d431b2c09eb8f582bc0a6a424"
      "d2bc023b434fdb8d22916a3b175cea2e815a08994e38d425a885";
  static constexpr std::string_view A =
      "4b700f8d48e69c9aae40c684ac7c7c03121e2b7602eb4c3514804ccada0ed4019193a351ecc65a6f854ede91eb09"
      "6e721b22d701c7adc64e9cedacd75f2e26bb2f5e45dd53dc8dbeafffe82aa49fca0573444691212537a73cf80e25"
      "039258205a7edf4749b30adaf25877c62fcd09d6613598bcd4baf2a9727a53706a278148992b2abb23ad5d512d26"
      "9e16ca11bc0895b5a3b5ec4721cde40a8c39c796e94f0be86dbbeb33da7037018983921aba3f5053195d5ac1da4e"
      "567e3c0e75d9e0609f92e850657b2be4771f415b9cacc5c1ecedc30133bf6474f5022c6519d780760ca4d8d3b966"
      "b034bd73877c1b3b33f474b9c3c5299a1968f3e6cd3bfe84445a";
  // B's minimal form starts 07...: one nibble shorter than the 2048-bit modulus.
  static constexpr std::string_view B =
      "7cf8553c110c0f081e2fb47b7459f3c25e6b70b853713577837d30a465dc1949b89f8cc495ef9628f40b5c35494b"
      "c96138f2efb2556c935d4b62a70ff8cbc05f157628d53cdda22bd8a4779c4345330c436178921ef684203b603bee"
      "627f3bc1fb9a299d712b7b2230ba9a35a654a89d935017f6ea3968a5da7af04b94a14bc2126e491030a3759ec0e3"
      "210f20a1e6980d1d70686930e09f7214ad24c7758fa5e0e2626d87c13fe6cf4bb48cddf498608254147d0e8ace11"
      "8887c607ef6fd8e125e2f2228dd5c97cec8acb3a21adef7718bb88a0cc0dfd0e107df2087515eb81d2484f81d67e"
      "e24f1e7110ffef8402aaf6625434a4a05373aa995c240792c0b";
  // The key expected from both roles.
  static constexpr std::string_view K =
      "ffd732eeacf164ba22e9811f770224e81f6fb9db51cd65bdade7f64060cc1d72";
  // What the server returns from M. The string after it is what the client returns from
  // ClientProof, so the two are not interchangeable.
  static constexpr std::string_view M =
      "6274a5194c1ceabf10fd1126958f74b46ead7aa4b54bfcfee6a2dec4dae1e7c3";
  static constexpr std::string_view proof =
      "0645cd066157d700496cc694b657aa78d61fccb93739ea63fe7587f297943c8b";
  // The multiplier expected when NewSRPServer gets none. Only the test without a supplied
  // multiplier uses it, and hands it to the client.
  static constexpr std::string_view k_default =
      "4cba3fb2923e01fb263ddbbb185a01c131c638f2561942e437727e02ca3c266d";
};

TEST(SrpGroups, TableHoldsTheSafePrimeGroups) {
  struct Want {
    int key;
    const char* label;
    std::uint64_t g;
    int bits;
    // In bytes, as stored in the table. It is not always the size drawn: group 3 stores 27, yet 32
    // bytes are requested, which a later test checks.
    int exponentSize;
  };
  const Want want[] = {{3, "5054A2048", 2, 2048, 27},
                       {4, "5054A3072", 5, 3072, 32},
                       {5, "5054A4096", 5, 4096, 38},
                       {6, "5054A6144", 5, 6144, 43},
                       {7, "5054A8192", 19, 8192, 48}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.label);
    const Group* grp = GetGroup(w.key);
    // An assertion, not an expectation, because the pointer is dereferenced from here on.
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->Label, w.label);
    EXPECT_EQ(grp->g, Number(w.g));
    EXPECT_EQ(grp->ExponentSize, w.exponentSize);
    EXPECT_TRUE(grp->PrimeModulus);
    EXPECT_EQ(grp->n.BitLength(), w.bits);
    EXPECT_TRUE(ProbablyPrime(grp->n));
    Number q = grp->n;  // (N-1)/2 must be prime too: a safe prime
    // N is odd, so dropping its lowest bit gives exactly (N-1)/2, as 23 becomes 11.
    BN_rshift1(q.get(), q.get());
    EXPECT_TRUE(ProbablyPrime(q));
  }
  // The keys on either side of 3 to 7 give null, not the nearest group.
  EXPECT_EQ(GetGroup(2), nullptr);
  EXPECT_EQ(GetGroup(8), nullptr);
}

TEST(SrpGroups, HandshakeMultiplierIsHashOfModulusAndPaddedGenerator) {
  const Group& g = G3();
  Bytes n = g.n.ToBytes();
  // The generator is padded on the left to the modulus's 256 bytes, so 512 bytes are hashed.
  // Hashing the bare byte 02 after the modulus would give another digest.
  Bytes padded_g(n.size(), 0);
  padded_g.back() = 2;
  Bytes msg = n;
  msg.insert(msg.end(), padded_g.begin(), padded_g.end());
  Bytes digest(32);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Number::FromBytes(digest).ToHex(), kHandshakeMultiplier);
  // A 32-byte digest has 64 hex digits, but ToHex drops leading zeros and this digest starts with
  // a zero digit. The constant is kept in that shorter form, so padding it would break the
  // comparison above.
  EXPECT_EQ(kHandshakeMultiplier.size(), 63u);
}

TEST(SrpNumbers, NumberFromString) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // Whitespace is ignored anywhere, even inside the prefix, and the prefix is optional in either
  // case: "0x0A 0B" reads as 0A0B, which is 10 * 256 + 11 = 2571. Empty text, a bare prefix, a
  // non-hex character and a sign give no value.
  const Case cases[] = {
      {"0x0A 0B", 2571},  {"ff", 255},          {"0XfF", 255},          {" 0 x1", 1},
      {"", std::nullopt}, {"0x", std::nullopt}, {"12g4", std::nullopt}, {"-1", std::nullopt},
      {"00 00 01", 1},    {"0x1\t2\n", 0x12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = NumberFromString(c.text);
    // Stops the test on a mismatch, so the dereference below happens only when a value is present.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, Number(*c.want));
    }
  }
}

TEST(SrpNumbers, MinimalBigEndianForm) {
  // Zero has no bytes at all in binary form but prints as "0", so the two forms differ in how they
  // treat it.
  EXPECT_TRUE(Number().ToBytes().empty());
  EXPECT_EQ(Number::FromBytes(Bytes{0, 0, 1, 2}).ToBytes(), (Bytes{1, 2}));
  // The text is not padded to whole bytes: 0x0102 prints three digits.
  EXPECT_EQ(Number(0x0102).ToHex(), "102");
  EXPECT_EQ(Number().ToHex(), "0");
}

// Both roles with fixed ephemerals against the independently computed values.
TEST(SrpRun, MatchesKnownAnswers) {
  // The server is built from v and the client from x, with the same multiplier. A different
  // multiplier on one side would give different keys.
  auto server = NewSRPServer(G3(), N(Vectors::v), HandshakeK(), Fixed(Vectors::b));
  auto client = NewSRPClient(G3(), N(Vectors::x), HandshakeK(), Fixed(Vectors::a));
  ASSERT_TRUE(server.status) << server.status.error().Message();
  ASSERT_TRUE(client.status) << client.status.error().Message();

  auto B = server.srp->EphemeralPublic();
  auto A = client.srp->EphemeralPublic();
  ASSERT_TRUE(A && B);
  EXPECT_EQ(A->ToHex(), Vectors::A);
  EXPECT_EQ(B->ToHex(), Vectors::B);

  // A arrives with two leading zero bytes; every hash must use the minimal form.
  Bytes wireA = A->ToBytes();
  wireA.insert(wireA.begin(), {0, 0});
  ASSERT_TRUE(server.srp->SetOthersPublic(Number::FromBytes(wireA)));
  ASSERT_TRUE(client.srp->SetOthersPublic(*B));

  const Bytes salt = Unhex(Vectors::salt);
  // The key comes before M on both sides, because M refuses to work without it.
  auto sk = server.srp->Key();
  auto ck = client.srp->Key();
  ASSERT_TRUE(sk && ck);
  EXPECT_EQ(Hex(*sk), Vectors::K);
  EXPECT_EQ(*ck, *sk);

  // The client has to compute M before it can build its proof. The value itself is checked further
  // down, when the client compares it with the server's.
  auto cm = client.srp->M(salt, Vectors::identity);
  ASSERT_TRUE(cm);
  auto proof = client.srp->ClientProof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(Hex(*proof), Vectors::proof);

  // The server needs its key and its own M in place before it judges a proof; without them
  // GoodClientProof just answers false.
  auto sm = server.srp->M(salt, Vectors::identity);
  ASSERT_TRUE(sm);
  EXPECT_EQ(Hex(*sm), Vectors::M);
  EXPECT_TRUE(server.srp->GoodClientProof(*proof));
  EXPECT_TRUE(client.srp->GoodServerProof(salt, Vectors::identity, *sm));
  // Asked after GoodServerProof has accepted the server's value.
  EXPECT_TRUE(client.srp->IsServerProved());

  // Cached: the same bytes on every later call, even with other arguments to M.
  EXPECT_EQ(*server.srp->Key(), *sk);
  EXPECT_EQ(*server.srp->M(Bytes{1, 2, 3}, "someone else"), *sm);
  // The server can compute the client's proof itself, and gets the same bytes.
  EXPECT_EQ(*server.srp->ClientProof(), *proof);
}

// Ephemerals made ahead give the very run a freshly drawn one gives: same A, B, key and proofs.
TEST(SrpRun, EphemeralsMadeAheadGiveTheSameRun) {
  auto b = MakeEphemeral(G3(), Fixed(Vectors::b));
  auto a = MakeEphemeral(G3(), Fixed(Vectors::a));
  ASSERT_TRUE(a && b);
  // For the client the prepared power is already the public value. The server's B also depends on
  // v and the multiplier, so b->power is not compared with Vectors::B; B is checked once the
  // server exists.
  EXPECT_EQ(a->power.ToHex(), Vectors::A);
  // The ephemerals are moved into the roles, so a and b must not be used after these two lines.
  auto server = NewSRPServer(G3(), N(Vectors::v), HandshakeK(), std::move(*b));
  auto client = NewSRPClient(G3(), N(Vectors::x), HandshakeK(), std::move(*a));
  ASSERT_TRUE(server.status && client.status);
  EXPECT_EQ(server.srp->EphemeralPublic()->ToHex(), Vectors::B);
  EXPECT_EQ(client.srp->EphemeralPublic()->ToHex(), Vectors::A);
  ASSERT_TRUE(server.srp->SetOthersPublic(*client.srp->EphemeralPublic()));
  ASSERT_TRUE(client.srp->SetOthersPublic(*server.srp->EphemeralPublic()));
  EXPECT_EQ(Hex(*server.srp->Key()), Vectors::K);
  EXPECT_EQ(Hex(*client.srp->Key()), Vectors::K);
  ASSERT_TRUE(client.srp->M(Unhex(Vectors::salt), Vectors::identity));
  EXPECT_EQ(Hex(*client.srp->ClientProof()), Vectors::proof);

  // A verifier-less server still refuses to make B, and a failing source makes no ephemeral.
  auto ahead = MakeEphemeral(G3());
  ASSERT_TRUE(ahead);
  // A zero v counts as missing, even though the ephemeral itself is ready.
  auto no_v = NewSRPServer(G3(), Number(), HandshakeK(), std::move(*ahead));
  ASSERT_FALSE(no_v.status);
  EXPECT_EQ(no_v.status.error().Message(), "v must be known before B can be calculated");
  auto failed =
      MakeEphemeral(G3(), [](std::span<std::uint8_t>) -> Status { return Error("no entropy"); });
  ASSERT_FALSE(failed);
  // The source's own message is kept after the prefix.
  EXPECT_EQ(failed.error().Message(), "Failed to get random bytes: no entropy");
}

TEST(SrpRun, WithoutSuppliedMultiplierUsesHashOfModulusAndGenerator) {
  // The server derives k itself; the client is handed the independently computed value.
  auto server = NewSRPServer(G3(), N(Vectors::v), std::nullopt, Fixed(Vectors::b));
  auto client = NewSRPClient(G3(), N(Vectors::x), N(Vectors::k_default), Fixed(Vectors::a));
  ASSERT_TRUE(server.status && client.status);
  ASSERT_TRUE(server.srp->SetOthersPublic(*client.srp->EphemeralPublic()));
  ASSERT_TRUE(client.srp->SetOthersPublic(*server.srp->EphemeralPublic()));
  // Equal keys show that the multiplier the server derived is the one in k_default.
  EXPECT_EQ(*server.srp->Key(), *client.srp->Key());
  // b and v are those of the known-answer run, so only the multiplier can have changed B.
  EXPECT_NE(server.srp->EphemeralPublic()->ToHex(), Vectors::B);
}

TEST(SrpRun, RandomRunsAgreeAndDrawGroupSizedSecrets) {
  // The wanted size is the larger of 32 and the group's ExponentSize: 27 becomes 32 for group 3,
  // while 38 stays 38 for group 5.
  const std::pair<int, std::size_t> sizes[] = {{3, 32}, {4, 32}, {5, 38}, {6, 43}, {7, 48}};
  for (auto [key, want] : sizes) {
    SCOPED_TRACE(key);
    const Group& grp = *GetGroup(key);
    // Starts at 0 for each group, so a server that drew nothing would fail the check instead of
    // passing on the previous group's size.
    std::size_t drawn = 0;
    SecretSource spy = [&](std::span<std::uint8_t> out) -> Status {
      drawn = out.size();
      std::fill(out.begin(), out.end(), 0x5a);
      return {};
    };
    (void)NewSRPServer(grp, Number(7), std::nullopt, spy);
    EXPECT_EQ(drawn, want);
  }

  // Full random run on the handshake group: a 32-byte key and matching proofs.
  Number x = Number::FromBytes(Unhex("0123456789abcdef0123456789abcdef"));
  BN_CTX* ctx = BN_CTX_new();
  Number v;
  // v = g^x mod N is the relation that ties the server's value to the client's x. With any
  // unrelated v the two keys would not agree.
  BN_mod_exp(v.get(), G3().g.get(), x.get(), G3().n.get(), ctx);
  BN_CTX_free(ctx);
  // No source is passed, so the secrets are random and the values change from run to run. Only
  // agreement between the two sides and the key's length can be checked.
  auto server = NewSRPServer(G3(), v, HandshakeK());
  auto client = NewSRPClient(G3(), x, HandshakeK());
  ASSERT_TRUE(server.status && client.status);
  ASSERT_TRUE(server.srp->SetOthersPublic(*client.srp->EphemeralPublic()));
  ASSERT_TRUE(client.srp->SetOthersPublic(*server.srp->EphemeralPublic()));
  auto key = server.srp->Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(*client.srp->Key(), *key);
  const Bytes salt{0x5a, 0x11};
  ASSERT_TRUE(client.srp->M(salt, "id"));
  auto server_m = server.srp->M(salt, "id");
  ASSERT_TRUE(server_m);
  EXPECT_TRUE(server.srp->GoodClientProof(*client.srp->ClientProof()));
  EXPECT_TRUE(client.srp->GoodServerProof(salt, "id", *server_m));
}

TEST(SrpRun, RejectsBadPublicValues) {
  const Number& n = G3().n;
  Number twoN = n, threeN = n;
  // 2N is only a step towards 3N. The loop tries 0, N and 3N, which are all 0 modulo N; such a
  // public value would fix the shared secret whatever the other inputs were.
  BN_lshift1(twoN.get(), n.get());
  BN_add(threeN.get(), twoN.get(), n.get());
  for (const Number& bad : {Number(), n, threeN}) {
    SCOPED_TRACE(bad.BitLength());
    auto server = NewSRPServer(G3(), N(Vectors::v), HandshakeK(), Fixed(Vectors::b));
    auto st = server.srp->SetOthersPublic(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid public exponent");
    // The refusal stays with the server: Key reports bad data, not the message for a public value
    // that was never set.
    auto key = server.srp->Key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), "we've got bad data");
  }

  // A value that is not a multiple of the modulus but shares a factor with it (61 * 53).
  Group composite{Number(2), Number(3233), "composite", 0};
  auto server = NewSRPServer(composite, Number(9), std::nullopt, Fixed("05"));
  // 60 shares no factor with 61 * 53 and passes. 183 = 61 * 3 is below 3233 and not 0 modulo it,
  // yet has the factor 61 in common, so a plain remainder test would let it through.
  EXPECT_TRUE(server.srp->IsPublicValid(Number(60)));
  EXPECT_FALSE(server.srp->IsPublicValid(Number(61 * 3)));
  EXPECT_EQ(server.srp->SetOthersPublic(Number(61 * 3)).error().Message(),
            "invalid public exponent");
}

TEST(SrpRun, GoodClientProofRejectsNearMisses) {
  auto server = NewSRPServer(G3(), N(Vectors::v), HandshakeK(), Fixed(Vectors::b));
  // No client is needed: its public value and proof come from the vectors.
  ASSERT_TRUE(server.srp->SetOthersPublic(N(Vectors::A)));
  ASSERT_TRUE(server.srp->Key());
  ASSERT_TRUE(server.srp->M(Unhex(Vectors::salt), Vectors::identity));
  const Bytes good = Unhex(Vectors::proof);
  Bytes flipped = good;
  // Changes one bit of the last byte, so a comparison that stops early would miss it.
  flipped[31] ^= 1;
  // One byte short, the right length with wrong content, a single wrong bit, and empty: both
  // length and content must count.
  const std::vector<Bytes> bad = {Bytes(good.begin(), good.end() - 1), Bytes(32, 0), flipped,
                                  Bytes{}};
  for (const Bytes& p : bad) EXPECT_FALSE(server.srp->GoodClientProof(p)) << p.size();
  // Checked last, to show that earlier refusals do not stop the right proof from being accepted.
  EXPECT_TRUE(server.srp->GoodClientProof(good));
}

TEST(SrpRun, ErrorsOfOutOfOrderOrMissingPieces) {
  auto server = NewSRPServer(G3(), N(Vectors::v), HandshakeK(), Fixed(Vectors::b));
  // This server has its own B but no A yet. Each step fails with its own message instead of
  // computing with a missing part.
  EXPECT_EQ(server.srp->M(Bytes{1}, "id").error().Message(),
            "don't try to prove anything before you have the key");
  EXPECT_EQ(server.srp->ClientProof().error().Message(),
            "not enough pieces in place to construct client proof");
  EXPECT_EQ(server.srp->Key().error().Message(),
            "failed to calculate u: both A and B must be known to calculate u");
  EXPECT_FALSE(server.srp->GoodClientProof(Bytes(32, 0)));

  auto zero_v = NewSRPServer(G3(), Number(), HandshakeK());
  // The object is returned even when status reports a failure, so callers must look at status and
  // not at the pointer.
  ASSERT_NE(zero_v.srp, nullptr);
  ASSERT_FALSE(zero_v.status);
  EXPECT_EQ(zero_v.status.error().Message(), "v must be known before B can be calculated");
  EXPECT_FALSE(zero_v.srp->EphemeralPublic());
  // The handshake asks for the key as soon as it has A and again at the client's proof: a
  // failure reads the same on every call.
  ASSERT_TRUE(zero_v.srp->SetOthersPublic(N(Vectors::A)));
  const auto first = zero_v.srp->Key();
  ASSERT_FALSE(first);
  EXPECT_EQ(zero_v.srp->Key().error().Message(), first.error().Message());

  // v is present here, so the random source is the only thing that can fail.
  auto no_random = NewSRPServer(G3(), Number(9), HandshakeK(),
                                [](std::span<std::uint8_t>) -> Status { return Error("eio"); });
  ASSERT_NE(no_random.srp, nullptr);
  EXPECT_EQ(no_random.status.error().Message(), "Failed to get random bytes: eio");
}

}  // namespace
}  // namespace q7::srp
