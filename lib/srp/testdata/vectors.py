#!/usr/bin/env python3
"""Known-answer values for srp_test.cpp, computed with plain Python integers and hashlib.

Run it to print the values the test holds as literals. The formulas are written out here
independently of the C++ code, so a drift in either shows up as a failing test.
"""
import hashlib

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
g = 2
k = int("5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300", 16)

a = int("60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393", 16)
b = int("e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20", 16)
salt = bytes.fromhex("beb25379d1a8581eb5a727673a2441ee")
identity = "3f0a9c52-user-0001"
password = "correct horse battery"
iterations = 1000


def minimal(i):
    """Unsigned big-endian bytes without leading zeros; zero is empty."""
    return i.to_bytes((i.bit_length() + 7) // 8, "big")


def H(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


x = int.from_bytes(hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32), "big")
v = pow(g, x, N)
A = pow(g, a, N)
B = (k * v + pow(g, b, N)) % N
u = int.from_bytes(H(minimal(A), minimal(B)), "big")
S_client = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
S_server = pow(pow(v, u, N) * A, b, N)
assert S_client == S_server
K = H(minimal(S_server))
group_hash = H(bytes(p ^ q for p, q in zip(H(minimal(N)), H(minimal(g)))))
M = H(group_hash, H(identity.encode()), salt, minimal(A), minimal(B), K)
proof = H(minimal(A), M, K)
k_default = int.from_bytes(H(minimal(N), minimal(g)), "big")

for name, value in [("x", minimal(x)), ("v", minimal(v)), ("A", minimal(A)), ("B", minimal(B)),
                    ("u", minimal(u)), ("S", minimal(S_server)), ("K", K), ("M", M),
                    ("proof", proof), ("k_default", minimal(k_default))]:
    print(f"{name} = {value.hex()}")
