/*
 * Checks the JSON form of the protocol records, the raw-text holder and the conversion to the
 * agent's user record. CheckRecord carries most of the load: it sends one sample text per record
 * through RoundTrip, then derives variants from that text with other key case, nulls and wrong
 * types. Because results are compared as exact text, a changed key, order or omit flag in the
 * field tables shows up here. The later tests cover what a round trip cannot: malformed input,
 * integer limits, ill-formed UTF-8, and the sharing and wiping of buffers.
 */
#include "lib/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace q7::protocol {
namespace {

using ojson = nlohmann::ordered_json;

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Recursively rewrites every object key to upper case.
ojson UpperKeys(const ojson& j) {
  if (j.is_object()) {
    ojson out = ojson::object();
    // The recursion also reaches records nested in lists, such as the users inside UserInfos. Only
    // keys change; values must stay as they are for the later comparison with the original text.
    for (auto& [k, v] : j.items()) out[Upper(k)] = UpperKeys(v);
    return out;
  }
  if (j.is_array()) {
    ojson out = ojson::array();
    for (auto& v : j) out.push_back(UpperKeys(v));
    return out;
  }
  return j;
}

// Values of the wrong JSON type for a field holding `v`.
std::vector<ojson> WrongTypes(const ojson& v) {
  // null is in none of these lists because it reads as a missing key, not as a wrong type.
  if (v.is_string()) return {1, true, ojson::array(), ojson::object()};
  if (v.is_boolean()) return {"true", 0};
  // 1.5 checks that a fraction is refused rather than cut down to 1, and "1" that digits in quotes
  // are not converted.
  if (v.is_number_integer()) return {"1", 1.5, true, ojson::array()};
  if (v.is_array()) return {"x", 1, ojson::object()};
  // For other kinds of value the list is empty, so the caller's loop tries nothing.
  return {};
}

// Takes the text by value because DecodeInPlace parses the buffer itself and raw holders in the
// record point into it. The buffer therefore has to live until Encode has built its own string,
// which it does as a parameter of this function.
template <class T>
Result<std::string> RoundTrip(std::string text) {
  T rec{};
  if (auto st = DecodeInPlace(text, rec); !st) return st.error();
  return Encode(rec);
}

// Checks one record: `full` is the exact text of a fully populated record (so decoding and
// encoding it again must reproduce it byte for byte, which also fixes the key order);
// `empty` is the exact text of a default record (which shows the omit-when-empty fields).
template <class T>
void CheckRecord(const char* name, const std::string& full, const std::string& empty) {
  SCOPED_TRACE(name);
  auto rt = RoundTrip<T>(full);
  // A failed ASSERT returns from this helper only, so the calling test still goes on to the
  // remaining records; the trace above tells which record failed.
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(*rt, full);

  auto e = Encode(T{});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, empty);

  // Keys in another letter case, plus an unknown key, read the same.
  ojson j = ojson::parse(full);
  ojson upper = UpperKeys(j);
  // The unknown value is an object, so the reader has to skip a whole nested value and not just
  // one scalar.
  upper["someUnknownKey"] = {{"nested", 1}};
  auto ci = RoundTrip<T>(upper.dump());
  ASSERT_TRUE(ci) << ci.error().Message();
  // Equality with the original text shows that written keys take their spelling from the field
  // table, not from the input, and that the unknown key is dropped.
  EXPECT_EQ(*ci, full);

  // Missing keys leave zero values; null counts as missing.
  auto none = RoundTrip<T>("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, empty);
  ojson nulls = j;
  // Only top-level values are replaced; a list becomes null as a whole.
  for (auto& [k, v] : nulls.items()) v = nullptr;
  // For that record the raw holders would write null back where a default record writes "", so the
  // comparison with the empty text cannot hold.
  if (!std::is_same_v<T, UserResetPassword>) {  // SliceString keeps a null as raw text
    auto n = RoundTrip<T>(nulls.dump());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, empty);
  }

  // A value of the wrong JSON type makes the whole record unreadable.
  for (auto& [k, v] : j.items()) {
    // Of this record's fields, userId, otp and lang are ordinary strings and still go through the
    // type check below.
    if (std::is_same_v<T, UserResetPassword> && v.is_string() && k != "userId" && k != "otp" &&
        k != "lang") {
      continue;  // raw holders accept any JSON value
    }
    for (const auto& bad : WrongTypes(v)) {
      ojson broken = j;
      // One key is broken at a time while the others stay valid, so an accepted text points to
      // exactly one field and value.
      broken[k] = bad;
      EXPECT_FALSE(RoundTrip<T>(broken.dump())) << k << " = " << bad.dump();
    }
  }
}

TEST(RecordsTest, EveryRecordRoundTripsInOrderAndRejectsWrongTypes) {
  // The version is 2^53 + 1, which a double cannot hold: a detour through floating point would
  // give 9007199254740992 and fail the comparison. The negative gid shows that the sign survives.
  const std::string user =
      R"({"id":"u1","username":"Alice","displayName":"Alice A","hashType":"pbkdf2-sha256",)"
      R"("hashMeta":"iterations=10","srpVerifier":"ab12","srpSalt":"cd34","userStatus":"Active",)"
      R"("uid":1001,"gid":-5,"totpKey":"JBSW","privilege":"general","version":9007199254740993})";
  const std::string empty_user =
      R"({"id":"","username":"","displayName":"","hashType":"","hashMeta":"","srpVerifier":"",)"
      R"("srpSalt":"","userStatus":"","uid":0,"gid":0,"totpKey":"","privilege":"","version":0})";

  CheckRecord<WebsocketClientInfo>("WebsocketClientInfo",
                                   R"({"tenant":"t","role":"device","uuid":"d"})",
                                   R"({"tenant":"","role":"","uuid":""})");
  CheckRecord<DeviceStatusMessage>("DeviceStatusMessage", R"({"status":"approved"})",
                                   R"({"status":""})");
  CheckRecord<DeviceMetaKeyMessage>("DeviceMetaKeyMessage", R"({"key":"k=="})", R"({"key":""})");
  CheckRecord<NotifyDeviceMessage>("NotifyDeviceMessage", R"({"action":"fullsync"})",
                                   R"({"action":""})");
  CheckRecord<ErrorMessage>("ErrorMessage", R"({"code":3,"message":"gone","timestamp":1700000000})",
                            R"({"code":0,"message":"","timestamp":0})");
  // The script holds an escaped quote and newline, so the text must be unescaped on reading and
  // escaped the same way on writing.
  CheckRecord<CommandMessage>(
      "CommandMessage", R"({"uuid":"c1","script":"echo \"hi\"\n","action":"run","timestamp":5})",
      R"({"uuid":"","script":"","action":"","timestamp":0})");
  CheckRecord<DeviceUpgrade>(
      "DeviceUpgrade",
      R"({"major":"1","minor":"0","hotfix":"0","build_number":"00400","url":"https://x/p.msi","checksum":"ff"})",
      R"({"major":"","minor":"","hotfix":"","build_number":"","url":"","checksum":""})");
  CheckRecord<TenantKeyMessage>("TenantKeyMessage", R"({"key":"pem"})", R"({"key":""})");
  CheckRecord<TenantPasswordPolicyMessage>("TenantPasswordPolicyMessage",
                                           R"({"minPasswordLen":12,"passwordPolicy":7})",
                                           R"({"minPasswordLen":0,"passwordPolicy":0})");
  CheckRecord<GetDeviceStatus>("GetDeviceStatus", "{}", "{}");
  CheckRecord<GetDeviceMetaKey>("GetDeviceMetaKey", "{}", "{}");
  CheckRecord<GetTenantPublicKey>("GetTenantPublicKey", "{}", "{}");
  CheckRecord<TenantPasswordPolicy>("TenantPasswordPolicy", "{}", "{}");
  CheckRecord<GetSingleUser>("GetSingleUser", R"({"id":"alice","version":3})",
                             R"({"id":"","version":0})");
  // The first user has version 0 and still shows the key, since zero numbers are written and not
  // left out.
  CheckRecord<GetUsers>(
      "GetUsers", R"({"users":[{"id":"a","version":0},{"id":"b","version":2}],"idType":"ID"})",
      R"({"users":[],"idType":""})");
  CheckRecord<UserInfo>("UserInfo", user, empty_user);
  // Embeds the user text from above, so the nested record is also checked for key order and for
  // keys in another case.
  CheckRecord<UserInfos>(
      "UserInfos",
      R"({"notFound":["x","y"],"forbidden":["z"],"users":[)" + user + R"(],"idType":"Username"})",
      R"({"notFound":[],"forbidden":[],"users":[],"idType":""})");
  CheckRecord<UserChangeMessage>(
      "UserChangeMessage",
      R"({"id":"u1","username":"alice","event":"update","meta":"m","version":4})",
      R"({"id":"","username":"","event":"","meta":"","version":0})");
  CheckRecord<GroupChangeMessage>("GroupChangeMessage", R"({"event":"e","meta":"m","version":2})",
                                  R"({"event":"","meta":"","version":0})");
  // The default text lacks otp and lang, the two fields omitted when empty, while raw holders that
  // never received a value appear as "". The value a\"b passes through a raw holder with its
  // backslash untouched.
  CheckRecord<UserResetPassword>(
      "UserResetPassword",
      R"({"userId":"u1","srpVerifier":"v","srpSalt":"s","encryptedAESKey":"a\"b",)"
      R"("encryptedNTPassword":"n","oldSrpVerifier":"o","otp":"123456","lang":"fr"})",
      R"({"userId":"","srpVerifier":"","srpSalt":"","encryptedAESKey":"",)"
      R"("encryptedNTPassword":"","oldSrpVerifier":""})");
  CheckRecord<UserRegenOTP>("UserRegenOTP", R"({"userId":"u1","lang":"de"})", R"({"userId":""})");
  CheckRecord<UserVerifyOTP>("UserVerifyOTP", R"({"userId":"u1","otp":"000111"})",
                             R"({"userId":"","otp":""})");
  CheckRecord<UserResetPasswordMessage>("UserResetPasswordMessage",
                                        R"({"success":true,"userId":"u1"})",
                                        R"({"success":false,"userId":""})");
  CheckRecord<UserRegenOTPMessage>("UserRegenOTPMessage", R"({"success":true,"userId":"u1"})",
                                   R"({"success":false,"userId":""})");
  CheckRecord<UserVerifyOTPMessage>("UserVerifyOTPMessage",
                                    R"({"success":true,"userId":"u1","tenantRSAPublicKey":"pk"})",
                                    R"({"success":false,"userId":"","tenantRSAPublicKey":""})");
  // The memory value is 2^34, so it would not survive being narrowed to 32 bits.
  CheckRecord<SystemInfo>(
      "SystemInfo",
      R"({"platform":"Windows","hostname":"h","agentVersion":"1.0.0-00386","agentApiVersion":"0.3.51",)"
      R"("cpuBrand":"c","cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":17179869184,"uuid":"u",)"
      R"("serialNumber":"s","os":"o","osVersion":"v","arch":"amd64"})",
      R"({"platform":"","hostname":"","agentVersion":"","agentApiVersion":"","cpuBrand":"",)"
      R"("cpuPhysicalCores":0,"cpuLogicalCores":0,"memory":0,"uuid":"","serialNumber":"","os":"",)"
      R"("osVersion":"","arch":""})");
  CheckRecord<SystemStatus>(
      "SystemStatus",
      R"({"uptime":1700000000,"storageTotal":100,"storageUsage":50,"diskEncrypted":true,"primaryIp":"10.0.0.2"})",
      R"({"uptime":0,"storageTotal":0,"storageUsage":0,"diskEncrypted":false,"primaryIp":""})");
  CheckRecord<ActivityMessage>(
      "ActivityMessage", R"({"level":"info","timestamp":1700000000123,"actor":"a","event":"e"})",
      R"({"level":"","timestamp":0,"actor":"","event":""})");
  CheckRecord<DeviceLogMessage>("DeviceLogMessage", R"({"file":"service.log","logs":["a","b"]})",
                                R"({"file":"","logs":[]})");
}

TEST(RecordsTest, MalformedInputAndNarrowIntegersAreRejected) {
  // In order: no text, an unclosed object, a list and a string in place of an object, text after
  // the object, a trailing comma, and a byte that cannot occur in UTF-8.
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"status":"a"} x)", R"({"status":"a",})",
                          "{\"status\":\"\xff\"}"}) {
    EXPECT_FALSE(Decode<DeviceStatusMessage>(bad)) << bad;
  }
  // 2^32 cut to 32 bits would be 0 and look like a missing value, so it must be refused instead.
  EXPECT_FALSE(Decode<SystemInfo>(R"({"cpuLogicalCores":4294967296})"));
  // This is 2^63, one more than the largest signed 64-bit integer.
  EXPECT_FALSE(Decode<UserInfo>(R"({"uid":9223372036854775808})"));
  // A list is counted before it is read: a bad or missing later element still fails it.
  for (const char* bad : {R"({"users":[{"id":"a"},1]})", R"({"users":[{"id":"a"},{"id":"b"})",
                          R"({"users":[{"id":"a"},,{"id":"b"}]})", R"({"users":[{"id":"a"})"}) {
    // The cases are a second element of the wrong type, lists cut off after two elements and after
    // one, and a doubled comma.
    EXPECT_FALSE(Decode<UserInfos>(bad)) << bad;
  }
  auto listed = Decode<UserInfos>(R"({"users":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Users.size(), 3u);
  EXPECT_EQ(listed->Users[2].UserID, "c");
  // The smallest 32-bit value must still pass, which guards the lower end of the range check
  // against being one too strict.
  auto ok = Decode<SystemInfo>(R"({"cpuLogicalCores":-2147483648})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CPULogicalCores, INT32_MIN);
}

TEST(RecordsTest, ListOfActivitiesAndUnencodableText) {
  std::vector<ActivityMessage> list{{"info", 1, "a", "e1"}, {"error", 2, "b", "e2"}};
  auto text = Encode(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"level":"info","timestamp":1,"actor":"a","event":"e1"},)"
                   R"({"level":"error","timestamp":2,"actor":"b","event":"e2"}])");
  // 0xC3 opens a two-byte sequence, but 0x28 is an ordinary "(" and not a continuation byte.
  EXPECT_FALSE(Encode(DeviceStatusMessage{"\xc3\x28"}));  // not UTF-8
}

// What the agent reads from the machine goes out even when the machine's text is not UTF-8;
// what the server must match exactly (who is asking, about whom, with which code) does not.
TEST(RecordsTest, ReportsReplaceOddBytesWhileQueriesStayExact) {
  const std::string odd = "Xeon\xff\xc3(";
  // 0xFF and the lone 0xC3 each become one U+FFFD (EF BF BD); the "(" after 0xC3 is valid by
  // itself and must not be swallowed.
  const std::string replaced = "Xeon\xef\xbf\xbd\xef\xbf\xbd(";
  SystemInfo info;
  info.CPUBrand = odd;
  info.SerialNumber = "SN\xed\xa0\x80";  // an encoded surrogate
  auto text = Encode(info);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("\"cpuBrand\":\"" + replaced + "\""), std::string::npos) << *text;
  // Checks only that the ill-formed lead byte is gone, not how many replacement characters stand
  // for the three bytes.
  EXPECT_EQ(text->find("SN\xed"), std::string::npos) << *text;
  EXPECT_TRUE(Decode<SystemInfo>(*text)) << "the report is valid JSON";

  SystemStatus status;
  status.PrimaryIP = odd;
  EXPECT_TRUE(Encode(status));
  // The odd text is the second entry of a list, so replacement has to reach list elements too.
  EXPECT_TRUE(Encode(DeviceLogMessage{"service.log", {"ok", odd}}));
  EXPECT_TRUE(Encode(std::vector<ActivityMessage>{{"info", 1, odd, odd}}));

  GetUsers query;
  query.Users.push_back({odd, 0});
  query.IDType = "Username";
  // The bad text sits in a nested record, and its failure must fail the whole query.
  EXPECT_FALSE(Encode(query));
  EXPECT_FALSE(Encode(UserVerifyOTP{"u1", odd}));
  EXPECT_FALSE(Encode(WebsocketClientInfo{"t1", "device", odd}));
}

TEST(SliceStringTest, KeepsRawTextInPlaceAndWipesTheBuffer) {
  const struct {
    const char* value;  // raw JSON text of "srpSalt"
    const char* bytes;
  } cases[] = {
      {R"("abc")", "abc"}, {R"("a\"b\\c\u00e9")", R"(a\"b\\c\u00e9)"},
      {R"("")", ""},       {R"(12)", ""},  // two bytes: the first and last are dropped
      {R"(7)", ""},        {R"({"x": [1, 2]})", R"("x": [1, 2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string input = std::string(R"({"userId":"u", "srpSalt":)") + c.value + "}";
    // The untouched input serves as reference for positions and content, since buf is parsed in
    // place and later partly wiped.
    std::string buf = input;
    UserResetPassword rec;
    ASSERT_TRUE(DecodeInPlace(buf, rec));
    EXPECT_EQ(rec.SrpSalt.Raw(), c.value);
    EXPECT_EQ(std::string(rec.SrpSalt.Bytes().begin(), rec.SrpSalt.Bytes().end()), c.bytes);
    // It refers to the received bytes, not a copy.
    EXPECT_EQ(rec.SrpSalt.Raw().data(), buf.data() + input.find(c.value));
    auto out = Encode(rec);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find(std::string(R"("srpSalt":)") + c.value), std::string::npos);

    rec.SrpSalt.Clear();
    const auto at = input.find(c.value);
    // The whole raw value is zeroed, quotes included: for "abc" that is five bytes, not three.
    EXPECT_EQ(buf.substr(at, std::strlen(c.value)), std::string(std::strlen(c.value), '\0'));
    EXPECT_EQ(buf.substr(0, at), input.substr(0, at));  // nothing else touched
  }
}

TEST(SliceStringTest, NeverSetIsWrittenAsEmptyStringAndOwnedTextIsQuoted) {
  UserResetPassword rec;
  rec.UserId = "u1";
  rec.OldSrpVerifier = SliceString::FromText("ab\"cd");
  auto out = Encode(rec);
  ASSERT_TRUE(out);
  // otp and lang are empty and so left out, and the owned text appears with its quote escaped
  // once, not twice.
  EXPECT_EQ(*out, R"({"userId":"u1","srpVerifier":"","srpSalt":"","encryptedAESKey":"",)"
                  R"("encryptedNTPassword":"","oldSrpVerifier":"ab\"cd"})");
  SliceString empty;
  EXPECT_TRUE(empty.Bytes().empty());
  empty.Clear();  // harmless
  auto copy = rec.OldSrpVerifier;
  rec.OldSrpVerifier.Clear();
  // The raw form "ab\"cd" has 8 bytes: five characters, one backslash and two quotes. Clearing one
  // holder keeps the size, so the copy sees 8 zeros.
  EXPECT_EQ(copy.Raw(), std::string(8, '\0'));  // copies share the bytes
}

TEST(UserInfoTest, PrepareCtxFromUserInfoTakesEveryField) {
  // Every field gets a different value, so two fields swapped in the conversion would be noticed.
  auto info = Decode<UserInfo>(
      R"({"id":"u1","username":"Alice","displayName":"A","hashType":"t","hashMeta":"m",)"
      R"("srpVerifier":"v","srpSalt":"s","userStatus":"Disabled","uid":1,"gid":2,"totpKey":"k",)"
      R"("privilege":"general","version":3})");
  ASSERT_TRUE(info);
  // Passing an lvalue copies the record, which leaves info complete for the second conversion,
  // where it is moved from.
  const auto u = prepareCtxFromUserInfo(*info);
  // Filled by position, so the values follow the order in which UserCtx declares its members.
  const user::context::UserCtx want{"u1",       "Alice", "A", "t", "m",       "v", "s",
                                    "Disabled", 1,       2,   "k", "general", 3};
  EXPECT_EQ(u, want);
  EXPECT_FALSE(u.IsEnabled());
  EXPECT_EQ(prepareCtxFromUserInfo(std::move(*info)), want)
      << "moving the texts takes the same fields";
}

}  // namespace
}  // namespace q7::protocol
