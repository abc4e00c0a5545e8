/*
 * Pins down the JSON envelope of requests and replies: parsing, encoding, error codes, the wiping
 * of secrets and the lookup of routes. Encoded frames are compared as exact text, so key order,
 * spacing and the use of null are part of the contract. The data member travels as raw JSON text
 * in both directions, yet broken JSON in it is refused on reading and on writing. Each test builds
 * its own objects and depends on no other.
 */
#include "lib/ipc/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "tests/support/freed_secrets.h"

namespace q7::ipc {
namespace {

TEST(Request, ParsesActionAndKeepsDataRaw) {
  struct Case {
    std::string_view frame;
    std::string action;
    std::string data;
  };
  // "Action" and "DATA" are accepted as key names, members may come in either order and unknown
  // ones are skipped. Data keeps its inner spacing but loses the blanks around it, so ` 12.50 `
  // becomes "12.50". Missing data gives an empty text, while an explicit null gives the text
  // "null"; a null action reads as empty.
  const Case ok[] = {
      {R"({"action":"check_login","data":{"username" : "Bob",  "n":[1, 2]}})", "check_login",
       R"({"username" : "Bob",  "n":[1, 2]})"},
      {R"({"Action":"auth","DATA":"x","extra":true})", "auth", R"("x")"},
      {R"( {"data": 12.50 , "action":"a"} )", "a", "12.50"},
      {R"({"action":"set_connected"})", "set_connected", ""},
      {R"({"action":null,"data":null})", "", "null"},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(std::string(c.frame));
    auto r = ParseRequest(c.frame);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->data, c.data);
  }
  // Covers an empty frame, top-level values that are not objects, an action that is a number, text
  // after the closing brace, a byte that is not UTF-8, and data cut off in the middle.
  for (std::string_view bad :
       {"", "not json", "[]", "\"auth\"", R"({"action":5})", R"({"action":"a"} x)",
        "{\"action\":\"\xff\"}", R"({"action":"a","data":{)"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
}

TEST(Request, EncodesForTheClient) {
  EXPECT_EQ(*EncodeRequest("auth", R"({"username":"bob"})"),
            R"({"action":"auth","data":{"username":"bob"}})");
  // Empty data is written as null, so the key is present in the frame either way.
  EXPECT_EQ(*EncodeRequest("get_random_key", ""), R"({"action":"get_random_key","data":null})");
  EXPECT_FALSE(EncodeRequest("x", "{"));
}

TEST(Response, EncodesSuccessAndErrorReplies) {
  EXPECT_EQ(*EncodeResponse(ErrorResponse(kCodeAuthRequired, kReasonAuthRequired)),
            R"({"success":false,"data":{"code":4,"reason":"auth required"}})");
  Response r;
  r.SetData(true, R"({"random_key":"a2V5"})");
  EXPECT_EQ(*EncodeResponse(r), R"({"success":true,"data":{"random_key":"a2V5"}})");
  r.SetData(true, "");
  EXPECT_EQ(*EncodeResponse(r), R"({"success":true,"data":null})");
  // The cut-off text is expected to surface as an encoding error, not as a broken frame.
  r.SetData(true, "{\"a\":");
  EXPECT_FALSE(EncodeResponse(r));
}

// A reply may carry the r key, and a request an account's key material: reading and writing
// them leaves no copy in freed memory (only the caller's own texts hold them, and it wipes
// those).
TEST(Response, NoCopyOfASecretIsFreedUnwiped) {
  // Both texts are longer than a string's inline buffer, so their copies live in heap blocks,
  // which is where the watch can find them.
  const std::string key = "c2VjcmV0LXIta2V5LWZvci10aGUtZnJlZWQtYmxvY2tzLXRlc3Q=";
  const std::string material = "ZW5jcnlwdGVkLWFlcy1rZXktb2YtYS1yZXNldC1yZXF1ZXN0";
  testing::FreedSecretWatch watch({key, material});
  {
    // The texts are put together in blocks of their final size (a concatenation's temporaries
    // would be freed with the secret in them).
    const auto joined = [](std::initializer_list<std::string_view> parts) {
      std::size_t n = 0;
      for (auto p : parts) n += p.size();
      std::string out;
      out.reserve(n);
      for (auto p : parts) out.append(p);
      return out;
    };
    Response r;
    r.SetData(true, joined({R"({"key":")", key, R"("})"}));
    auto encoded = EncodeResponse(r);
    ASSERT_TRUE(encoded);
    // The encoded frame, the reply's data, the parsed data and the raw frame hold a secret
    // rightfully. Each is wiped before the block ends, because its destructor then frees the
    // memory.
    SecureZero(*encoded);
    SecureZero(r.data);
    std::string frame = joined(
        {R"({"action":"reset_user_password","data":{"encrypted_aes_key":")", material, R"("}})"});
    auto req = ParseRequest(frame);
    ASSERT_TRUE(req);
    SecureZero(req->data);
    SecureZero(frame);
  }
  // Stop comes after the inner block, so the frees done by its destructors are watched too.
  EXPECT_EQ(watch.Stop(), std::vector<std::string>{});
}

TEST(ResponseWithError, CarriesCodeReasonAndStepKeys) {
  ResponseWithError ok;
  ok.success = true;
  const std::uint8_t salt[] = {0x01, 0xfe};
  // Bytes go out as Base64: 01 fe becomes "Af4=". A missing value is written as null and keeps its
  // key, and the step keys follow success and error in the order they were set.
  ok.SetBytes("s_base64", std::span<const std::uint8_t>(salt));
  ok.SetString("user_id", "u-1");
  ok.SetBytes("server_M_base64", std::nullopt);
  EXPECT_EQ(*EncodeResponseWithError(ok),
            R"({"success":true,"error":{"code":0,"reason":""},"s_base64":"Af4=","user_id":"u-1",)"
            R"("server_M_base64":null})");

  const Error forbidden("user forbidden");
  const Error timeout("login request timeout");
  const std::pair<Error, int> table[] = {{forbidden, kCodeUserRefused},
                                         {timeout, kCodeUnavailable}};
  struct Case {
    std::optional<Error> err;
    int code;
  };
  // The table is matched by error identity, not by text. The wrapped timeout still maps to 6, a
  // new error with the same words as `forbidden` falls back to 1, and no error gives 0.
  const Case cases[] = {
      {forbidden, 5},
      {Wrapf(timeout, "wait ({})", timeout), 6},
      {Error("user forbidden"), 1},  // same text, other identity
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    ResponseWithError r;
    r.success = true;
    r.SetError(c.err, "request server failed", table);
    // SetError clears success even in the row without an error, which ends with code 0 and success
    // false.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, c.code);
    EXPECT_EQ(r.error.reason, "request server failed");
  }

  ResponseWithError failed;
  failed.SetErrorCode(kCodeChallengeFailed, "challenge failed");
  EXPECT_EQ(*EncodeResponseWithError(failed),
            R"({"success":false,"error":{"code":3,"reason":"challenge failed"}})");
}

TEST(Router, LooksUpRoutesByExactName) {
  struct Echo : IHandler {
    Response Handle(std::string& data) override {
      Response r;
      r.SetData(true, std::string(data));
      return r;
    }
    void AfterHandle(const Response&) override {}
  };
  auto router = NewRouter();
  router->AddRoute("get_random_key", Config{true, false, std::make_shared<Echo>()});
  const Config* route = router->Route("get_random_key");
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(route->NeedAuthenticated);
  std::string data = "{}";
  EXPECT_EQ(route->Handler->Handle(data).data, "{}");
  // Route names are case-sensitive, unlike the envelope's key names. An unknown name gives a null
  // pointer, which a caller has to test before using the route.
  EXPECT_EQ(router->Route("GET_RANDOM_KEY"), nullptr);
  EXPECT_EQ(router->Route("auth"), nullptr);
}

}  // namespace
}  // namespace q7::ipc
