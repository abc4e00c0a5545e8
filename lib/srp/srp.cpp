/*
 * Runs either side of an SRP-6a exchange on OpenSSL big numbers. A fixed table of moduli is parsed
 * once into shared groups, and the factory functions build a run, give it x or v, the multiplier
 * and a private ephemeral, and then make its public value. After the peer's value has been stored,
 * Key derives u and the premaster secret and hashes that into the session key. M needs that key,
 * and ClientProof needs both the key and M, so the calls must come in that order. Results are
 * cached in the run, and a zero Number or an empty optional means "not made yet".
 */
#include "lib/srp/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <new>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/crypto/cipher.h"

namespace q7::srp {
namespace {

// The RFC 5054 moduli as that document prints them (blanks between 32-bit words).
constexpr const char* kN2048 =
    "0x"
    "AC6BDB41 324A9A9B F166DE5E 1389582F AF72B665 1987EE07 FC319294 3DB56050 "
    "A37329CB B4A099ED 8193E075 7767A13D D52312AB 4B03310D CD7F48A9 DA04FD50 "
    "E8083969 EDB767B0 CF609517 9A163AB3 661A05FB D5FAAAE8 2918A996 2F0B93B8 "
    "55F97993 EC975EEA A80D740A DBF4FF74 7359D041 D5C33EA7 1D281E44 6B14773B "
    "CA97B43A 23FB8016 76BD207A 436C6481 F1D2B907 8717461A 5B9D32E6 88F87748 "
    "544523B5 24B0D57D 5EA77A27 75D2ECFA 032CFBDB F52FB378 61602790 04E57AE6 "
    "AF874E73 03CE5329 9CCC041C 7BC308D8 2A5698F3 A8D0C382 71AE35F8 E9DBFBB6 "
    "94B5C803 D89F7AE4 35DE236D 525F5475 9B65E372 FCD68EF2 0FA7111F 9E4AFF73";

// Twelve rows of eight 32-bit words give 96 * 32 = 3072 bits. The compiler joins the pieces into
// one string, and NumberFromString drops the "0x" and the blanks, so the row layout has no effect
// on the value.
constexpr const char* kN3072 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF";

constexpr const char* kN4096 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34063199 FFFFFFFF FFFFFFFF";

constexpr const char* kN6144 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34028492 36C3FAB4 D27C7026 "
    "C1D4DCB2 602646DE C9751E76 3DBA37BD F8FF9406 AD9E530E E5DB382F 413001AE "
    "B06A53ED 9027D831 179727B0 865A8918 DA3EDBEB CF9B14ED 44CE6CBA CED4BB1B "
    "DB7F1447 E6CC254B 33205151 2BD7AF42 6FB8F401 378CD2BF 5983CA01 C64B92EC "
    "F032EA15 D1721D03 F482D7CE 6E74FEF6 D55E702F 46980C82 B5A84031 900B1C9E "
    "59E7C97F BEC7E8F3 23A97A7E 36CC88BE 0F1D45B7 FF585AC5 4BD407B2 2B4154AA "
    "CC8F6D7E BF48E1D8 14CC5ED2 0F8037E0 A79715EE F29BE328 06A1D58B B7C5DA76 "
    "F550AA3D 8A1FBFF0 EB19CCB1 A313D55C DA56C9EC 2EF29632 387FE8D7 6E3C0468 "
    "043E8F66 3F4860EE 12BF2D5B 0B7474D6 E694F91E 6DCC4024 FFFFFFFF FFFFFFFF";

constexpr const char* kN8192 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34028492 36C3FAB4 D27C7026 "
    "C1D4DCB2 602646DE C9751E76 3DBA37BD F8FF9406 AD9E530E E5DB382F 413001AE "
    "B06A53ED 9027D831 179727B0 865A8918 DA3EDBEB CF9B14ED 44CE6CBA CED4BB1B "
    "DB7F1447 E6CC254B 33205151 2BD7AF42 6FB8F401 378CD2BF 5983CA01 C64B92EC "
    "F032EA15 D1721D03 F482D7CE 6E74FEF6 D55E702F 46980C82 B5A84031 900B1C9E "
    "59E7C97F BEC7E8F3 23A97A7E 36CC88BE 0F1D45B7 FF585AC5 4BD407B2 2B4154AA "
    "CC8F6D7E BF48E1D8 14CC5ED2 0F8037E0 A79715EE F29BE328 06A1D58B B7C5DA76 "
    "F550AA3D 8A1FBFF0 EB19CCB1 A313D55C DA56C9EC 2EF29632 387FE8D7 6E3C0468 "
    "043E8F66 3F4860EE 12BF2D5B 0B7474D6 E694F91E 6DBE1159 74A3926F 12FEE5E4 "
    "38777CB6 A932DF8C D8BEC4D0 73B931BA 3BC832B6 8D9DD300 741FA7BF 8AFC47ED "
    "2576F693 6BA42466 3AAB639C 5AE4F568 3423B474 2BF1C978 238F16CB E39D652D "
    "E3FDB8BE FC848AD9 22222E04 A4037C07 13EB57A8 1A23F0C7 3473FC64 6CEA306B "
    "4BCBC886 2F8385DD FA9D4B7F A2C087E8 79683303 ED5BDD3A 062B3CF5 B3A278A6 "
    "6D2A13F8 3F44F82D DF310EE0 74AB6A36 4597E899 A0255DC1 64F31CC5 0846851D "
    "F9AB4819 5DED7EA1 B1D510BD 7EE74D73 FAF36BC3 1ECFA268 359046F4 EB879F92 "
    "4009438B 481C6CD7 889A002E D5EE382B C9190DA6 FC026E47 9558E447 5677E9AA "
    "9E3050E2 765694DF C81F56E8 80B96E71 60C980DD 98EDD3DF FFFFFFFF FFFFFFFF";

// Keeps a group as plain constants, because a Number owns a heap BIGNUM and cannot be part of a
// constexpr table. Groups() turns each row into a Group, with key as the lookup value for
// GetGroup.
struct GroupText {
  int key;
  const char* label;
  const char* n;
  std::uint64_t g;
  int exponentSize;
};

// Each row reads key, label, modulus, generator, exponent bytes. The exponent size is only a wish:
// DrawSecret raises the 27 of key 3 to 32, while the 38 of key 5 stays as it is.
constexpr GroupText kGroupTexts[] = {
    {3, "5054A2048", kN2048, 2, 27},  {4, "5054A3072", kN3072, 5, 32},
    {5, "5054A4096", kN4096, 5, 38},  {6, "5054A6144", kN6144, 5, 43},
    {7, "5054A8192", kN8192, 19, 48},
};

constexpr std::size_t kMinExponentBytes = 32;
constexpr std::size_t kKeySize = 32;

// Builds the table on the first call; C++ makes the initialisation of a static local happen once
// even when threads race for it. The map is never changed afterwards and its nodes do not move, so
// the addresses of its groups stay valid. GetGroup, SRP::group_ and the keys of Monts() all rely
// on that.
const std::map<int, Group>& Groups() {
  static const std::map<int, Group> groups = [] {
    std::map<int, Group> out;
    for (const GroupText& t : kGroupTexts) {
      Group grp;
      grp.n = *NumberFromString(t.n);  // fixed text above, checked by the tests
      grp.g = Number(t.g);
      grp.Label = t.label;
      grp.ExponentSize = t.exponentSize;
      grp.PrimeModulus = true;
      out.emplace(t.key, std::move(grp));
    }
    return out;
  }();
  return groups;
}

struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxDeleter>;

struct MontDeleter {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using MontPtr = std::unique_ptr<BN_MONT_CTX, MontDeleter>;

// The Montgomery form of each table modulus, made once with the table so that a run does
// not redo it for every exponentiation. Read-only afterwards: the exponentiations only read
// it, so every thread shares it.
const std::map<const Group*, MontPtr>& Monts() {
  static const std::map<const Group*, MontPtr> monts = [] {
    std::map<const Group*, MontPtr> out;
    CtxPtr ctx(BN_CTX_new());
    for (const auto& [key, grp] : Groups()) {
      MontPtr m(BN_MONT_CTX_new());
      // A failure here only leaves the group out of the map. MontOf then returns null and OpenSSL
      // makes the Montgomery form itself for each exponentiation, which is slower but gives the
      // same result.
      if (!ctx || !m || BN_MONT_CTX_set(m.get(), grp.n.get(), ctx.get()) != 1) continue;
      out.emplace(&grp, std::move(m));
    }
    return out;
  }();
  return monts;
}

// The shared Montgomery form of a table group's modulus; none for any other group (the
// exponentiation then makes its own).
BN_MONT_CTX* MontOf(const Group& group) {
  // The search goes by address, not by content: a copy of a table group is a different key and
  // gets null, even with the same modulus.
  const auto& monts = Monts();
  auto it = monts.find(&group);
  return it == monts.end() ? nullptr : it->second.get();
}

// Gives each operation its own scratch context, since a BN_CTX must not be shared between threads.
// The secure variant takes its temporaries from OpenSSL's secure heap when one is set up. It
// throws instead of returning null, so callers use the result untested.
CtxPtr NewCtx() {
  CtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// Turns OpenSSL's return code, 1 for success, into an exception. Such a failure therefore leaves
// the public calls as std::bad_alloc and not as a Status or Result.
void Check(int ok) {
  // BIGNUM arithmetic on valid operands fails only when memory runs out.
  if (ok != 1) throw std::bad_alloc();
}

// base^exp mod N of the group with the exponent treated as secret: constant-time
// Montgomery ladder.
void ModExpSecret(Number& out, const Number& base, const Number& exp, const Group& group,
                  BN_CTX* ctx) {
  // The flag has to be set on the exponent, which is const here, so a deep copy carries it and the
  // caller's number stays unflagged. The copy is cleared when it goes out of scope. The Montgomery
  // method also needs an odd modulus, which every table entry is.
  Number e = exp;
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  Check(
      BN_mod_exp_mont_consttime(out.get(), base.get(), e.get(), group.n.get(), ctx, MontOf(group)));
}

// base^exp mod N of the group for a public exponent.
void ModExpPublic(Number& out, const Number& base, const Number& exp, const Group& group,
                  BN_CTX* ctx) {
  // The running time may depend on the exponent, so only values that both sides can know belong
  // here. Key uses it for u, a hash of the two public values.
  if (BN_MONT_CTX* mont = MontOf(group)) {
    Check(BN_mod_exp_mont(out.get(), base.get(), exp.get(), group.n.get(), ctx, mont));
  } else {
    Check(BN_mod_exp(out.get(), base.get(), exp.get(), group.n.get(), ctx));
  }
}

// SHA-256 over several parts, the one digest of the exchange.
class Hasher : public q7::Hasher {
 public:
  Hasher() : q7::Hasher(DigestAlgorithm::kSha256) {}
};

// Write reports only success or failure, so the cause is a fixed text and `what` names the piece
// being hashed. HashError("N") reads "failed to write N to hasher: sha256 digest failed".
Error HashError(std::string_view what) {
  Error cause("sha256 digest failed");
  return Wrapf(cause, "failed to write {} to hasher: {}", what, cause);
}

Result<Bytes> Hash(std::span<const std::uint8_t> data) { return Sha256(data); }

Status DefaultSecret(std::span<std::uint8_t> out) { return crypto::RandomBytes(out); }

// The early return reveals only that the lengths differ. For equal lengths CRYPTO_memcmp takes the
// same time wherever the first difference lies, which an ordinary comparison would not.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The pointer refers into the static table, so callers neither free it nor need to copy the group.
const Group* GetGroup(int key) {
  const auto& groups = Groups();
  auto it = groups.find(key);
  return it == groups.end() ? nullptr : &it->second;
}

namespace {

// The draw of a private ephemeral shared by a run and MakeEphemeral.
Result<Number> DrawSecret(const Group& group, const SecretSource& secret) {
  // The inner max turns a negative ExponentSize into 0 before the cast, which would otherwise make
  // it a huge size. So -1 gives 32 bytes, 27 gives 32 and 48 gives 48.
  const std::size_t n =
      std::max(static_cast<std::size_t>(std::max(group.ExponentSize, 0)), kMinExponentBytes);
  Bytes bytes(n);
  if (auto st = secret(bytes); !st) {
    // The source may have filled part of the buffer before failing, so it is wiped on this path
    // too.
    SecureZero(bytes);
    return Wrapf(st.error(), "Failed to get random bytes: {}", st.error());
  }
  Number out = Number::FromBytes(bytes);
  SecureZero(bytes);
  return out;
}

}  // namespace

// An empty source selects the system's random source. The returned power belongs to this group
// alone; using the pair with another group would publish a value that does not match the secret.
Result<Ephemeral> MakeEphemeral(const Group& group, SecretSource secret) {
  auto e = DrawSecret(group, secret ? secret : SecretSource(DefaultSecret));
  if (!e) return e.error();
  Ephemeral out{std::move(*e), Number()};
  auto ctx = NewCtx();
  ModExpSecret(out.power, group.g, out.secret, group, ctx.get());
  return out;
}

// Common path of all the factories. The order matters: makeB reads v_, k_ and the ephemeral, so
// these are filled first. Each failure returns at once with the object still in place, and later
// calls on it can try the missing steps again.
NewSRPResult newSRPWith(bool isServer, const Group& group, const Number& xOrV,
                        std::optional<Number> k, SecretSource secret,
                        std::optional<Ephemeral> made) {
  NewSRPResult r;
  // The constructor is private and open to this function as a friend. std::make_unique would be
  // refused, hence the plain new.
  r.srp.reset(new SRP(isServer, group, secret ? std::move(secret) : SecretSource(DefaultSecret)));
  SRP& s = *r.srp;
  if (isServer) {
    s.v_ = xOrV;
  } else {
    s.x_ = xOrV;
  }
  // A supplied multiplier of zero is stored but counts as missing later: makeB replaces it with
  // H(N | g), and a client's Key refuses to run with it.
  if (k) {
    s.k_ = std::move(*k);
  } else if (auto st = s.makeLittleK(); !st) {
    r.status = st;
    return r;
  }
  // Both halves must be present; an ephemeral with a zero half is ignored and a fresh secret is
  // drawn. That power equals g^secret for this group is the caller's promise and is not checked
  // here.
  if (made && !made->secret.IsZero() && !made->power.IsZero()) {
    s.ephemeralPrivate_ = std::move(made->secret);
    s.ephemeralPower_ = std::move(made->power);
  } else if (auto st = s.generateMySecret(); !st) {
    r.status = st;
    return r;
  }
  r.status = isServer ? s.makeB() : s.makeA();
  // The client's g^x needs nothing from the server: made now, while the server answers.
  if (!isServer && r.status && !s.x_.IsZero()) {
    auto ctx = NewCtx();
    ModExpSecret(s.gx_, group.g, s.x_, group, ctx.get());
  }
  return r;
}

NewSRPResult newSRP(bool isServer, const Group& group, const Number& xOrV, std::optional<Number> k,
                    SecretSource secret) {
  return newSRPWith(isServer, group, xOrV, std::move(k), std::move(secret), std::nullopt);
}

NewSRPResult NewSRPServer(const Group& group, const Number& v, std::optional<Number> k,
                          SecretSource secret) {
  return newSRP(true, group, v, std::move(k), std::move(secret));
}

NewSRPResult NewSRPClient(const Group& group, const Number& x, std::optional<Number> k,
                          SecretSource secret) {
  return newSRP(false, group, x, std::move(k), std::move(secret));
}

NewSRPResult NewSRPServer(const Group& group, const Number& v, std::optional<Number> k,
                          Ephemeral made) {
  // The empty source becomes the default one, which is then used only if `made` has a zero half.
  return newSRPWith(true, group, v, std::move(k), {}, std::move(made));
}

NewSRPResult NewSRPClient(const Group& group, const Number& x, std::optional<Number> k,
                          Ephemeral made) {
  return newSRPWith(false, group, x, std::move(k), {}, std::move(made));
}

// Stores the address of the group, not a copy, so the group must outlive the run. Those from
// GetGroup do.
SRP::SRP(bool isServer, const Group& group, SecretSource secret)
    : group_(&group), isServer_(isServer), secret_(std::move(secret)) {}

// The Number members clear themselves, but these byte buffers must be wiped by hand. The copies
// returned by Key, M and ClientProof belong to the callers and are not reached from here.
SRP::~SRP() {
  if (key_) SecureZero(*key_);
  if (m_) SecureZero(*m_);
  if (cProof_) SecureZero(*cProof_);
}

Status SRP::generateMySecret() {
  auto e = DrawSecret(*group_, secret_);
  if (!e) return e.error();
  ephemeralPrivate_ = std::move(*e);
  // A power made ahead belongs to the previous secret. If it were kept, makeA or makeB would
  // publish a value that does not fit the new one.
  ephemeralPower_ = Number();
  return {};
}

// Hashes both integers in minimal form, without padding g to the length of N. For group key 3 that
// is 256 bytes of N and the single byte 2. A multiplier taken over a padded g comes out
// differently, so both sides must use the same rule.
Status SRP::makeLittleK() {
  if (group_ == nullptr) return Error("group not set");
  Hasher h;
  if (!h.Write(group_->n.ToBytes())) return HashError("N");
  if (!h.Write(group_->g.ToBytes())) return HashError("g");
  auto sum = h.Sum();
  if (!sum) return HashError("g");
  k_ = Number::FromBytes(*sum);
  return {};
}

// Sets A to g^a mod N, or simply takes the power made ahead, which is the same number. A zero
// secret means that none has been drawn yet.
Status SRP::makeA() {
  if (isServer_) return Error("only the client can make A");
  if (group_ == nullptr) return Error("group not set");
  if (ephemeralPrivate_.IsZero()) {
    if (auto st = generateMySecret(); !st) return st;
  }
  if (!ephemeralPower_.IsZero()) {
    ephemeralPublicA_ = ephemeralPower_;
    return {};
  }
  auto ctx = NewCtx();
  ModExpSecret(ephemeralPublicA_, group_->g, ephemeralPrivate_, *group_, ctx.get());
  return {};
}

// Needs v, and fills in a missing multiplier or secret itself. With toy numbers N = 23, g = 5, k =
// 3, v = 4 and b = 6: k*v is 12, g^b mod 23 is 8, so B is 20. The power made ahead replaces only
// the g^b step.
Status SRP::makeB() {
  if (group_ == nullptr) return Error("group not set");
  if (!isServer_) return Error("only the server can make B");
  if (v_.IsZero()) return Error("v must be known before B can be calculated");
  if (group_->n.IsZero()) return Error("something is wrong if modulus is zero");
  if (k_.IsZero()) {
    if (auto st = makeLittleK(); !st) return st;
  }
  if (ephemeralPrivate_.IsZero()) {
    if (auto st = generateMySecret(); !st) return st;
  }
  auto ctx = NewCtx();
  Number kv, gb;
  Check(BN_mod_mul(kv.get(), k_.get(), v_.get(), group_->n.get(), ctx.get()));
  if (!ephemeralPower_.IsZero()) {
    gb = ephemeralPower_;
  } else {
    ModExpSecret(gb, group_->g, ephemeralPrivate_, *group_, ctx.get());
  }
  Check(BN_mod_add(ephemeralPublicB_.get(), kv.get(), gb.get(), group_->n.get(), ctx.get()));
  return {};
}

// The factories normally have made the value already, so this returns the stored one. After a
// failed construction it tries again, and a server without v gets the same error once more.
Result<Number> SRP::EphemeralPublic() {
  if (isServer_) {
    if (ephemeralPublicB_.IsZero()) {
      if (auto st = makeB(); !st) return st.error();
    }
    return ephemeralPublicB_;
  }
  if (ephemeralPublicA_.IsZero()) {
    if (auto st = makeA(); !st) return st.error();
  }
  return ephemeralPublicA_;
}

// Refuses multiples of N, zero included: with such an A the server's S would be 0 whatever v is.
// For N = 23 the values 0, 23 and 46 fail, while 24 passes, because x need not be below N.
bool SRP::IsPublicValid(const Number& x) const {
  if (group_ == nullptr || group_->g.IsZero() || group_->n.IsZero()) return false;
  auto ctx = NewCtx();
  Number rem, gcd;
  Check(BN_nnmod(rem.get(), x.get(), group_->n.get(), ctx.get()));
  if (rem.IsZero()) return false;
  if (group_->PrimeModulus) return true;
  // With a composite modulus a non-zero remainder is not enough. For N = 15, x = 6 leaves
  // remainder 6 but shares the factor 3, so it is refused.
  Check(BN_gcd(gcd.get(), x.get(), group_->n.get(), ctx.get()));
  return BN_is_one(gcd.get()) == 1;
}

Status SRP::SetOthersPublic(const Number& x) {
  if (!IsPublicValid(x)) {
    // The flag alone would not do: Key returns a cached key before it looks at badState_. The key
    // is therefore wiped and dropped as well.
    badState_ = true;
    if (key_) SecureZero(*key_);
    key_.reset();
    return Error("invalid public exponent");
  }
  // The value is kept as received, not reduced mod N, because u and the proofs hash it and both
  // sides must feed in the same bytes.
  if (isServer_) {
    ephemeralPublicA_ = x;
  } else {
    ephemeralPublicB_ = x;
  }
  return {};
}

// A missing A or B is still zero and fails the validity test, so this also checks that both are
// known. The order A then B is the same for both roles; swapping it on one side would give
// different keys.
Status SRP::calculateU() {
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    u_.reset();
    return Error("both A and B must be known to calculate u");
  }
  Hasher h;
  if (!h.Write(ephemeralPublicA_.ToBytes()) || !h.Write(ephemeralPublicB_.ToBytes())) {
    return Error("failed to write to hasher: sha256 digest failed");
  }
  auto sum = h.Sum();
  if (!sum) return Wrapf(sum.error(), "failed to write to hasher: {}", sum.error());
  u_ = Number::FromBytes(*sum);
  if (u_->IsZero()) return Error("u == 0, which is a bad thing");
  return {};
}

// Does more than test: in a bad state it also discards u_, so a value computed earlier cannot be
// used again.
bool SRP::isUValid() {
  if (!u_ || badState_) {
    u_.reset();
    return false;
  }
  return !u_->IsZero();
}

// Returns the cached key if there is one, otherwise works out u when needed, then S by role, then
// its hash. Only a finished key is stored, so a call that failed for want of input can be repeated
// once the input is there.
Result<Bytes> SRP::Key() {
  if (key_) return *key_;
  if (badState_) return Error("we've got bad data");
  if (group_ == nullptr) return Error("group not set");
  if (group_->n.IsZero()) return Error("group has 0 modulus");
  if (!isUValid()) {
    if (auto st = calculateU(); !st) {
      return Wrapf(st.error(), "failed to calculate u: {}", st.error());
    }
  }
  if (!isUValid()) {
    badState_ = true;
    return Error("invalid u");
  }
  if (ephemeralPrivate_.IsZero()) return Error("cannot make Key with my ephemeral secret");

  auto ctx = NewCtx();
  const Number& n = group_->n;
  if (isServer_) {
    if (v_.IsZero() || ephemeralPublicA_.IsZero()) {
      return Error("not enough is known to create Key");
    }
    // S = ((v^u mod N) * A)^b mod N
    Number vu, base;
    // With the toy numbers N = 23, v = 4, A = 10, u = 3, b = 6: v^u mod 23 is 18, times A gives
    // 19, and 19^6 mod 23 is S = 2. The last step uses the private b and so takes the
    // constant-time path.
    ModExpPublic(vu, v_, *u_, *group_, ctx.get());
    Check(BN_mod_mul(base.get(), vu.get(), ephemeralPublicA_.get(), n.get(), ctx.get()));
    ModExpSecret(premasterKey_, base, ephemeralPrivate_, *group_, ctx.get());
  } else {
    if (ephemeralPublicB_.IsZero() || k_.IsZero() || x_.IsZero()) {
      return Error("not enough is known to create Key");
    }
    // S = ((B - k*(g^x mod N)) mod N)^(u*x + a) mod N
    Number kgx, base, exp;
    // Normally done by the factory; this covers a client whose construction stopped early.
    if (gx_.IsZero()) ModExpSecret(gx_, group_->g, x_, *group_, ctx.get());
    Check(BN_mod_mul(kgx.get(), k_.get(), gx_.get(), n.get(), ctx.get()));
    // BN_mod_sub brings a negative difference back into range: 5 - 12 mod 23 gives 16. In the toy
    // run B = 20 and k*g^x = 12 leave 8, which is the server's g^b.
    Check(BN_mod_sub(base.get(), ephemeralPublicB_.get(), kgx.get(), n.get(), ctx.get()));
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    // The exponent is an ordinary integer and must not be reduced mod N, since exponents do not
    // repeat with that period. With u = 3, x = 4 and a = 3 it is 15, and 8^15 mod 23 is 2, the
    // same S as on the server.
    Check(BN_mul(exp.get(), u_->get(), x_.get(), ctx.get()));
    Check(BN_add(exp.get(), exp.get(), ephemeralPrivate_.get()));
    ModExpSecret(premasterKey_, base, exp, *group_, ctx.get());
  }

  // The byte form of S is a plain buffer outside the Number, so it is wiped right after hashing,
  // before the result is examined.
  Bytes s = premasterKey_.ToBytes();
  auto key = Hash(s);
  SecureZero(s);
  if (!key) return Wrapf(key.error(), "failed to write premasterKey to hasher: {}", key.error());
  if (key->size() != kKeySize) {
    return Errorf("key size should be {}, but instead is {}", kKeySize, key->size());
  }
  key_ = std::move(*key);
  return *key_;
}

// Needs a successful Key first. The first result is cached, and later calls return it without
// looking at their salt and identity arguments.
Result<Bytes> SRP::M(std::span<const std::uint8_t> salt, std::string_view identity) {
  if (m_) return *m_;
  if (!key_) return Error("don't try to prove anything before you have the key");

  auto hN = Hash(group_->n.ToBytes());
  auto hg = Hash(group_->g.ToBytes());
  if (!hN || !hg) return HashError("group hash");
  Bytes groupXOR(hN->size());
  // Both digests come from SHA-256, so they have equal length and the XOR covers 32 bytes.
  for (std::size_t i = 0; i < groupXOR.size(); ++i) groupXOR[i] = (*hN)[i] ^ (*hg)[i];
  auto groupHash = Hash(groupXOR);
  if (!groupHash) return HashError("group hash");
  Hasher hi;
  hi.Write(identity);
  auto hI = hi.Sum();
  if (!hI) return HashError("u hash");

  // The order of the pieces is part of the protocol, and a change on one side alone makes the
  // proofs differ. The identity goes in as a digest, the salt as raw bytes.
  Hasher h;
  if (!h.Write(*groupHash)) return HashError("group hash");
  if (!h.Write(*hI)) return HashError("u hash");
  if (!h.Write(salt)) return HashError("salt");
  if (!h.Write(ephemeralPublicA_.ToBytes())) return HashError("A");
  if (!h.Write(ephemeralPublicB_.ToBytes())) return HashError("B");
  if (!h.Write(*key_)) return HashError("key");
  auto m = h.Sum();
  if (!m) return HashError("key");
  m_ = std::move(*m);
  return *m_;
}

Result<Bytes> SRP::ClientProof() {
  // The pipe protocol has the client send this proof before the server proves itself, so
  // neither role waits for the other's proof here.
  if (cProof_) return *cProof_;
  if (ephemeralPublicA_.IsZero() || !m_ || !key_) {
    return Error("not enough pieces in place to construct client proof");
  }
  // On a server ephemeralPublicA_ is the value received from the client, on a client its own. Both
  // roles therefore hash the same input and reach the same proof.
  Hasher h;
  if (!h.Write(ephemeralPublicA_.ToBytes())) return HashError("A");
  if (!h.Write(*m_)) return HashError("M");
  if (!h.Write(*key_)) return HashError("key");
  auto proof = h.Sum();
  if (!proof) return HashError("key");
  cProof_ = std::move(*proof);
  return *cProof_;
}

// Key and M must have succeeded before this call. Without them there is no proof to compare with,
// and the answer is false, the same as for a wrong proof.
bool SRP::GoodClientProof(std::span<const std::uint8_t> proof) {
  auto mine = ClientProof();
  if (!mine) return false;
  return ConstantTimeEqual(*mine, proof);
}

// M computes the expected value, so Key must have succeeded before; otherwise the answer is false.
bool SRP::GoodServerProof(std::span<const std::uint8_t> salt, std::string_view identity,
                          std::span<const std::uint8_t> proof) {
  if (isServer_) return false;
  auto mine = M(salt, identity);
  if (!mine) return false;
  // Each comparison overwrites the flag, so a mismatch after an earlier match clears it again.
  isServerProved_ = ConstantTimeEqual(*mine, proof);
  return isServerProved_;
}

}  // namespace q7::srp
