// RSA PKCS#1 v1.5 signatures over SHA-256 for the request-signing scheme: the signing side
// used by the agent, the verifying side used by the server, key generation for enrolment and
// tests. Keys and headers travel in the strict standard Base64 of lib/base/base64.h. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace q7::sign::crypto {

// `private_key` is the Base64 text of a PKCS#1 DER RSA private key. Errors read
// "private key decode error: ...", "ParsePKCS1PrivateKey err: ..." or
// "Error from signing:: ...". The signature is as long as the key's modulus.
Result<Bytes> RsaSignWithSha256(std::string_view private_key, std::span<const std::uint8_t> data);

// `public_key` is the Base64 text of a PKCS#1 DER RSA public key. Fails unless `signature` is
// a valid signature of `data`.
Status RsaVerifyWithSha256(std::string_view public_key, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signature);

// A new RSA key: the Base64 text of its PKCS#1 DER private form.
Result<std::string> GenerateRsaKey(int bits);
// The Base64 text of the PKCS#1 DER public form of a private key given as above.
Result<std::string> PublicKeyOf(std::string_view private_key);

}  // namespace q7::sign::crypto
