// SRP-6a with SHA-256 over the RFC 5054 groups. One SRP object is one side (client or server)
// of one authentication run: it draws its private ephemeral at construction, takes the peer's
// public value once, and computes the session key K and both proofs at most once each.
// The group table is built on first use and read-only afterwards; an SRP object belongs to
// one thread. Nothing here logs or prints: keys, proofs and ephemerals stay inside.
//
// Formulas (H = SHA-256, | = concatenation, every integer in minimal big-endian form):
//   k = supplied by the caller, else H(N | g)
//   A = g^a mod N,  B = (k*v + g^b) mod N,  u = H(A | B)
//   server S = (v^u * A)^b mod N,  client S = (B - k*g^x)^(a + u*x) mod N,  K = H(S)
//   M = H(H(H(N) xor H(g)) | H(I) | salt | A | B | K)        (the first proof)
//   second proof = H(A | M | K)                               (the one the server checks)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/srp/number.h"

namespace q7::srp {

struct Group {
  Number g;
  Number n;
  std::string Label;
  int ExponentSize = 0;  // bytes of a private ephemeral before the 32-byte minimum
  // Set for the table's groups: with a prime N, "shares no factor with N" is the same as
  // "not a multiple of N", so the costly gcd is skipped.
  bool PrimeModulus = false;
};

// The known groups, keys 3 to 7; nullptr for any other key.
const Group* GetGroup(int key);

// What the pipe handshake runs on: group key 3 and the multiplier shared with the logon
// component, SHA-256(N | PAD(g)) of that group, as 63 hexadecimal digits.
inline constexpr int kHandshakeGroup = 3;
inline constexpr std::string_view kHandshakeMultiplier =
    "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

// Fills the given span with the private ephemeral's bytes. The default reads the system's
// cryptographic random source; tests pass fixed bytes to check the arithmetic.
using SecretSource = std::function<Status(std::span<std::uint8_t>)>;

class SRP;

// A private ephemeral (a for a client, b for a server) with g raised to it, made ahead of a
// run so that the run does not wait for that exponentiation. Handed to one run only; both
// numbers are wiped when dropped, like every Number.
struct Ephemeral {
  Number secret;  // a or b
  Number power;   // g^secret mod N of the group it was made for
};

// Draws a private ephemeral the way a run does (the group's size, at least 32 bytes) and
// raises g to it in constant time. Fails only when the source fails ("Failed to get random
// bytes: ...").
Result<Ephemeral> MakeEphemeral(const Group& group, SecretSource secret = {});

// A new run and the outcome of making its public value. The object is there even when that
// step failed (a server without a verifier, a failing random source), as the handshake
// carries on to answer the peer.
struct NewSRPResult {
  std::unique_ptr<SRP> srp;
  Status status;
};

// One side of a run: v is the verifier for a server, x the private key for a client. k is
// the multiplier; without one the run uses H(N | g).
NewSRPResult newSRP(bool isServer, const Group& group, const Number& xOrV, std::optional<Number> k,
                    SecretSource secret = {});
NewSRPResult NewSRPServer(const Group& group, const Number& v, std::optional<Number> k,
                          SecretSource secret = {});
NewSRPResult NewSRPClient(const Group& group, const Number& x, std::optional<Number> k,
                          SecretSource secret = {});
// The same runs on an ephemeral made ahead for `group` (MakeEphemeral): B is then one
// multiplication and an addition away, A is the ephemeral's power.
NewSRPResult NewSRPServer(const Group& group, const Number& v, std::optional<Number> k,
                          Ephemeral made);
NewSRPResult NewSRPClient(const Group& group, const Number& x, std::optional<Number> k,
                          Ephemeral made);

class SRP {
 public:
  ~SRP();
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;

  // B for a server, A for a client, computed first if still zero.
  Result<Number> EphemeralPublic();
  // True when X mod N is non-zero and X shares no factor with N.
  bool IsPublicValid(const Number& x) const;
  // Stores the peer's public value (A on a server, B on a client). A bad value poisons the
  // run: "invalid public exponent", and Key fails from then on.
  Status SetOthersPublic(const Number& x);

  // The 32-byte session key K = H(S).
  Result<Bytes> Key();
  // The first proof for the given salt bytes (taken as passed) and identity text.
  Result<Bytes> M(std::span<const std::uint8_t> salt, std::string_view identity);
  // H(A | M | K). Needs M first.
  Result<Bytes> ClientProof();
  // Server side: whether `proof` equals ClientProof, compared in constant time.
  bool GoodClientProof(std::span<const std::uint8_t> proof);
  // Client side: whether the server's `proof` equals our M (constant time); remembers a match.
  bool GoodServerProof(std::span<const std::uint8_t> salt, std::string_view identity,
                       std::span<const std::uint8_t> proof);
  bool IsServerProved() const { return isServerProved_; }

 private:
  SRP(bool isServer, const Group& group, SecretSource secret);
  friend NewSRPResult newSRP(bool isServer, const Group& group, const Number& xOrV,
                             std::optional<Number> k, SecretSource secret);
  friend NewSRPResult newSRPWith(bool isServer, const Group& group, const Number& xOrV,
                                 std::optional<Number> k, SecretSource secret,
                                 std::optional<Ephemeral> made);

  Status generateMySecret();
  Status makeLittleK();
  Status makeA();
  Status makeB();
  Status calculateU();
  bool isUValid();

  // Constant after construction.
  const Group* group_;
  const bool isServer_;
  SecretSource secret_;

  Number ephemeralPrivate_;
  Number ephemeralPower_;  // g^ephemeralPrivate_ when made ahead, else zero
  Number ephemeralPublicA_;
  Number ephemeralPublicB_;
  Number x_;
  Number v_;
  std::optional<Number> u_;
  Number k_;
  Number gx_;  // client: g^x, made at construction so the key does not wait for it
  Number premasterKey_;
  std::optional<Bytes> key_;
  bool badState_ = false;
  bool isServerProved_ = false;
  std::optional<Bytes> m_;
  std::optional<Bytes> cProof_;
};

}  // namespace q7::srp
