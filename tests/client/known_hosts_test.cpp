/*
 * Covers the known-hosts list at three levels: the parser and writer that work on text, the upsert
 * that merges one entry into a list in memory, and the load and save functions that use the file.
 * Parsing is all or nothing, so one bad host refuses the whole text. Loading turns a refusal or a
 * missing file into an empty list, while saving reports its errors to the caller.
 */
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/known_hosts.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

// Has the length of a fingerprint in hex, but neither the parser nor the writer checks that; other
// tests use "x" or "AB".
const std::string kFp(64, 'a');

KnownHost host(std::string name, std::string addr, std::uint16_t port, std::string fp, bool paired) {
  return {std::move(name), std::move(addr), port, std::move(fp), paired};
}

// One well-formed host object with `extra` spliced in before the closing brace.
std::string host_object(const std::string& extra = "") {
  // The extra text follows the last pair directly, so it must bring its own leading comma.
  return R"({"name":"den","addr":"10.0.0.2","port":9777,"fp_hex":")" + kFp + R"(","paired":true)" + extra + "}";
}

TEST(KnownHostsParse, AcceptedForms) {
  const KnownHost den = host("den", "10.0.0.2", 9777, kFp, true);
  // Root and host may each be written as an object or as an array of their values in field order:
  // name, addr, port, fp_hex, paired. A positional root is an array of one element, the host list.
  // Unknown keys are skipped whatever their value and may even repeat. Strings are unescaped but
  // otherwise not judged, so "not hex" passes as a fingerprint.
  const struct {
    const char* what;
    std::string text;
    std::vector<KnownHost> hosts;
  } cases[] = {
      {"object form", R"({"hosts":[)" + host_object() + "]}", {den}},
      {"empty list", R"({"hosts":[]})", {}},
      {"white space around", " \t\r\n{\"hosts\":[]}\n\n ", {}},
      {"extra root keys of any kind", R"({"v":{"deep":[[[1]]]},"hosts":[],"v":2.5e300,"w":123456789012345678901234567890})", {}},
      {"extra host key", R"({"hosts":[)" + host_object(R"(,"note":null,"note":[1,{}])") + "]}", {den}},
      {"keys in any order", R"({"hosts":[{"paired":true,"fp_hex":")" + kFp +
                                R"(","port":9777,"addr":"10.0.0.2","name":"den"}]})",
       {den}},
      {"escaped key names", R"({"ho\u0073ts":[]})", {}},
      {"positional host", R"({"hosts":[["den","10.0.0.2",9777,")" + kFp + R"(",true]]})", {den}},
      {"positional root", R"([[)" + host_object() + "]]", {den}},
      {"positional everything", R"([[["den","10.0.0.2",9777,")" + kFp + R"(",true]]])", {den}},
      {"port bounds", R"({"hosts":[["a","b",0,"x",false],["c","d",65535,"x",true]]})",
       {host("a", "b", 0, "x", false), host("c", "d", 65535, "x", true)}},
      {"strings taken as they stand", R"({"hosts":[["\u00e9\n","fe80::1%eth0",1,"not hex",false]]})",
       {host("\xC3\xA9\n", "fe80::1%eth0", 1, "not hex", false)}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_known_hosts(c.text);
    // The parsed value is read on the next line, so a refusal has to end the test here.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed->hosts, c.hosts) << c.what;
  }
}

TEST(KnownHostsParse, RefusedFormsGiveNothingAtAll) {
  const std::string good = R"({"hosts":[)" + host_object() + "]}";
  // A known key may not appear twice, unlike an unknown one. The port must be written as a plain
  // whole number: 80.0, 8e1 and -0 are refused although their values would fit. The NUL case
  // builds its last byte separately, because a NUL inside a literal would end the text there. The
  // truncated case loses the closing brace of the host, the bracket and the brace of the root.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"not JSON", "hosts"},
      {"root of another kind", "42"},
      {"no hosts key", R"({"list":[]})"},
      {"hosts twice", R"({"hosts":[],"hosts":[]})"},
      {"hosts null", R"({"hosts":null})"},
      {"host lacks paired", R"({"hosts":[)" + host_object() + R"(,{"name":"a","addr":"b","port":1,"fp_hex":"c"}]})"},
      {"host key twice", R"({"hosts":[)" + host_object(R"(,"name":"again")") + "]}"},
      {"port above 65535", R"({"hosts":[["a","b",65536,"c",true]]})"},
      {"negative port", R"({"hosts":[["a","b",-1,"c",true]]})"},
      {"minus zero port", R"({"hosts":[["a","b",-0,"c",true]]})"},
      {"port with decimal point", R"({"hosts":[["a","b",80.0,"c",true]]})"},
      {"port with exponent", R"({"hosts":[["a","b",8e1,"c",true]]})"},
      {"port as text", R"({"hosts":[["a","b","80","c",true]]})"},
      {"paired as number", R"({"hosts":[["a","b",80,"c",1]]})"},
      {"name as number", R"({"hosts":[[1,"b",80,"c",true]]})"},
      {"host of four values", R"({"hosts":[["a","b",80,"c"]]})"},
      {"host of six values", R"({"hosts":[["a","b",80,"c",true,null]]})"},
      {"host as a string", R"({"hosts":["a"]})"},
      {"root array empty", "[]"},
      {"root array of two", R"([[],[]])"},
      {"text after the root", good + "x"},
      {"second root value", good + "{}"},
      {"NUL after the root", good + std::string(1, '\0')},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"ill-formed UTF-8 in a string", R"({"hosts":[["a\xFF","b",80,"c",true]]})"},
      {"ill-formed UTF-8 outside strings", good + " \xFF"},
      {"lone surrogate escape", R"({"hosts":[["\ud800","b",80,"c",true]]})"},
      {"comment", "/* c */" + good},
      {"trailing comma", R"({"hosts":[],})"},
      {"truncated", good.substr(0, good.size() - 3)},
      // A number beyond the range of a double is refused wherever it stands.
      {"number too large for a double", R"({"hosts":[],"v":1e400})"},
      {"one bad host among good ones", R"({"hosts":[)" + host_object() + R"(,["a","b",80,"c","yes"]]})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_known_hosts(c.text).has_value()) << c.what;
}

TEST(KnownHostsParse, DeeplyNestedSkippedValueNeitherCrashesNorFails) {
  // With 200000 levels, a parser that called itself for each level would risk running out of
  // stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto parsed = parse_known_hosts(R"({"junk":)" + deep + R"(,"hosts":[]})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->hosts.empty());
  // The same value under "hosts" is refused, because there it is read as a list of hosts and not
  // skipped.
  EXPECT_FALSE(parse_known_hosts(R"({"hosts":)" + deep + "}").has_value());
}

TEST(KnownHostsWrite, ExactLayout) {
  // An empty list stays on one line as [], and the text has no line break at its end.
  EXPECT_EQ(known_hosts_json({}).value(), "{\n  \"hosts\": []\n}");

  const std::vector<KnownHost> hosts = {
      host("Living \"room\" \\ PC", "192.168.1.20", 9777, kFp, true),
      host("caf\xC3\xA9\n\t\x01\x7F", "fe80::1%eth0", 0, "AB", false),
  };
  const std::string expected =
      "{\n"
      "  \"hosts\": [\n"
      "    {\n"
      "      \"name\": \"Living \\\"room\\\" \\\\ PC\",\n"
      "      \"addr\": \"192.168.1.20\",\n"
      "      \"port\": 9777,\n"
      "      \"fp_hex\": \"" + kFp + "\",\n"
      "      \"paired\": true\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"caf\xC3\xA9\\n\\t\\u0001\x7F\",\n"
      "      \"addr\": \"fe80::1%eth0\",\n"
      "      \"port\": 0,\n"
      "      \"fp_hex\": \"AB\",\n"
      "      \"paired\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  const auto written = known_hosts_json(hosts);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, expected);
  // Reading the text back gives the same hosts, so the escapes are undone exactly.
  EXPECT_EQ(parse_known_hosts(*written)->hosts, hosts);
}

TEST(KnownHostsUpsert, MatchesFingerprintTextExactly) {
  const std::string upper(64, 'A');
  // An entry whose fingerprint matches takes over the new name, address and port but keeps its
  // place in the list. The paired mark can only be gained: an entry that is true and updated with
  // false stays true. Just the first match is changed, and without a match the entry goes to the
  // end, even if its address is already listed.
  const struct {
    const char* what;
    std::vector<KnownHost> before;
    KnownHost entry;
    std::vector<KnownHost> after;
  } cases[] = {
      {"append to empty", {}, host("a", "1.1.1.1", 1, kFp, false), {host("a", "1.1.1.1", 1, kFp, false)}},
      {"update keeps paired",
       {host("old", "1.1.1.1", 1, "x", false), host("a", "1.1.1.1", 1, kFp, true)},
       host("new", "2.2.2.2", 2, kFp, false),
       {host("old", "1.1.1.1", 1, "x", false), host("new", "2.2.2.2", 2, kFp, true)}},
      {"update can become paired", {host("a", "1.1.1.1", 1, kFp, false)}, host("a", "1.1.1.1", 1, kFp, true),
       {host("a", "1.1.1.1", 1, kFp, true)}},
      {"letter case differs: appended", {host("a", "1.1.1.1", 1, kFp, true)}, host("b", "1.1.1.1", 1, upper, false),
       {host("a", "1.1.1.1", 1, kFp, true), host("b", "1.1.1.1", 1, upper, false)}},
      {"only the first duplicate changes",
       {host("a", "1.1.1.1", 1, kFp, false), host("b", "3.3.3.3", 3, kFp, false)},
       host("c", "2.2.2.2", 2, kFp, true),
       {host("c", "2.2.2.2", 2, kFp, true), host("b", "3.3.3.3", 3, kFp, false)}},
      {"same address under a new fingerprint", {host("a", "1.1.1.1", 1, kFp, true)},
       host("a", "1.1.1.1", 1, upper, false), {host("a", "1.1.1.1", 1, kFp, true), host("a", "1.1.1.1", 1, upper, false)}},
  };
  for (const auto& c : cases) {
    KnownHosts list{c.before};
    list.upsert(c.entry);
    EXPECT_EQ(list.hosts, c.after) << c.what;
  }
}

using KnownHostsFile = testing::TempHome;

TEST_F(KnownHostsFile, MissingFileReadsEmptyAndSaveCreatesTheDirectory) {
  // A missing file is not an error for the reader, since that is the state before anything has
  // been saved.
  EXPECT_TRUE(load_known_hosts().hosts.empty());
  const std::vector<KnownHost> hosts = {host("den", "10.0.0.2", 9777, kFp, true)};
  ASSERT_TRUE(save_known_hosts(hosts).has_value());
  EXPECT_EQ(load_known_hosts().hosts, hosts);
  // The file holds exactly the writer's text, with nothing added before or after it.
  EXPECT_EQ(read_file(dir() / "client-known-hosts.json").value(), known_hosts_json(hosts).value());
}

TEST_F(KnownHostsFile, DamagedFileReadsEmptyAndTheNextSaveReplacesIt) {
  std::filesystem::create_directories(dir());
  ASSERT_TRUE(write_file(dir() / "client-known-hosts.json", R"({"hosts":[{"name":"x"}]})").has_value());
  KnownHosts list = load_known_hosts();
  EXPECT_TRUE(list.hosts.empty());
  // Starts from the empty list that the damaged file gave, so the save below replaces the file and
  // nothing of the old text is carried over.
  list.upsert(host("den", "10.0.0.2", 1, kFp, false));
  ASSERT_TRUE(save_known_hosts(list.hosts).has_value());
  EXPECT_EQ(load_known_hosts(), list);
}

TEST_F(KnownHostsFile, InvalidUtf8FileReadsEmpty) {
  std::filesystem::create_directories(dir());
  // The JSON itself is complete; the one stray byte after it is enough to have the whole file
  // refused.
  ASSERT_TRUE(write_file(dir() / "client-known-hosts.json", "{\"hosts\":[]}\xFF").has_value());
  EXPECT_TRUE(load_known_hosts().hosts.empty());
}

TEST_F(KnownHostsFile, SaveFailuresAreReported) {
  ::unsetenv("HOME");
  // Without HOME the configuration directory cannot be worked out, and saving says so.
  auto saved = save_known_hosts({});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "HOME unset");
  // Loading has no way to report the same problem and just gives an empty list.
  EXPECT_TRUE(load_known_hosts().hosts.empty());

  ::setenv("HOME", home().c_str(), 1);
  // The file's place is taken by a directory: refused even for root.
  std::filesystem::create_directories(dir() / "client-known-hosts.json");
  saved = save_known_hosts({});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");

  // The directory's place is taken by a file.
  std::filesystem::remove_all(home() / ".config");
  // With an ordinary file named .config, the directory below it cannot be created. Only the
  // failure is checked here, not its text.
  ASSERT_TRUE(write_file(home() / ".config", "").has_value());
  EXPECT_FALSE(save_known_hosts({}).has_value());
}

}  // namespace
}  // namespace lumivar::client
