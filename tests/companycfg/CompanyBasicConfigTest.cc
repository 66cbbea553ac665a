#include "companycfg/CompanyBasicConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RecordingCompanyLog.h"
#include "env/CommonConfig.h"
#include "env/CommonLibraryFixture.h"
#include "logex/LogLevels.h"
#include "platform/text.h"
#include "support/GuardedMemory.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::string_literals;
using kztest::CompanyLogLines;

// Every recorded line must carry this function name. It is narrow text because the recorder
// converts the wide strings it is given to UTF-8.
constexpr const char* kFunction = "CCompanyCFGBase::OnRefreshConfig";

// The arguments of one OnRefreshSet call. The defaulted comparison takes in all five, so a whole
// vector of calls can be checked against an expected one.
struct SetCall {
    std::string name;
    std::string value;
    std::string valueType;
    std::int32_t modify;
    std::string details;
    bool operator==(const SetCall&) const = default;
};

// GoogleTest finds this overload through the namespace of SetCall and uses it when a comparison
// fails. The details go through PrintToString, which quotes them and escapes their line breaks, so
// that a styled JSON text stays on one line.
void PrintTo(const SetCall& call, std::ostream* out) {
    *out << "{" << call.name << ", " << call.value << ", " << call.valueType << ", " << call.modify
         << ", " << testing::PrintToString(call.details) << "}";
}

// Records the sets it is given and answers each with the next of the results (S_OK when they
// run out).
class RecordingConfig : public CCompanyCFGBase {
  public:
    platform::HRESULT OnRefreshSet(const std::string& name, const std::string& value,
                                   const std::string& valueType, std::int32_t modify,
                                   const std::string& details) override {
        // The call is stored before the answer is chosen, so calls.size() is already this call's
        // number counted from 1. With two results, the second call reads results[1] and the third,
        // as 3 is more than 2, gets S_OK.
        calls.push_back({name, value, valueType, modify, details});
        return calls.size() <= results.size() ? results[calls.size() - 1] : S_OK;
    }

    std::vector<SetCall> calls;
    std::vector<platform::HRESULT> results;
};

// The length goes along as a byte count, so a NUL inside the document does not end it. The longest
// document here is a little over 1 MiB and fits the 32-bit length.
platform::HRESULT Deliver(CCompanyCFGBase& config, const std::string& document) {
    return config.OnRefreshConfig(151, document.data(), static_cast<std::int32_t>(document.size()));
}

// Takes the lines of exactly this level, in the order they were written; it is no threshold, so
// more severe lines are left out as well.
std::vector<std::string> MessagesAt(int level) {
    std::vector<std::string> messages;
    for (const auto& line : CompanyLogLines()) {
        if (line.level == level)
            messages.push_back(line.message);
    }
    return messages;
}

// The common library installed in the test's own machine root.
class CompanyConfig : public ::testing::Test {
  protected:
    // The library is copied before the folder is registered, so the registered install folder
    // already holds it when a test builds its first configuration.
    void SetUp() override {
        kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
        kztest::RegisterInstallDir(root_ / "install");
    }

    // As a fixture member it outlives the configuration objects, which are locals of the test
    // body, so the library's folder is still there when they are destroyed.
    kztest::TempMachineRoot root_;
};

// Each configuration object adds one reference and its destructor drops it: the count runs 1, 2,
// 1, 0. The inner blocks make the destructors run between the checks. The common object has to
// survive the end of the second holder and be gone after the last.
TEST_F(CompanyConfig, HoldsACommonConfigurationReferenceWhileItLives) {
    {
        RecordingConfig first;
        EXPECT_EQ(CommonConfigReferenceCount(), 1);
        EXPECT_NE(CommonConfigObject(), nullptr);
        {
            RecordingConfig second;
            EXPECT_EQ(CommonConfigReferenceCount(), 2);
        }
        EXPECT_EQ(CommonConfigReferenceCount(), 1);
    }
    EXPECT_EQ(CommonConfigReferenceCount(), 0);
    EXPECT_EQ(CommonConfigObject(), nullptr);
}

// Trouble with the document as a whole, meaning its root or its Configs member, gives E_FAIL, one
// error line and no set. Trouble with a single element costs that element and adds one error line,
// while the result stays S_OK and later elements still arrive.
TEST_F(CompanyConfig, DocumentsAreSplitIntoSets) {
    const std::string jsonParseFailed = "[CCompanyCFGBase::OnRefreshConfig] Json parse failed.";
    const std::string noConfigList = "JsonParse: get ConfigList failed.";
    const std::string noName = "JsonParse: get Name failed.";
    const std::string badSet = "JsonParse: Parse single set failed.";
    struct Case {
        const char* what;
        std::string document;
        platform::HRESULT result;
        std::vector<SetCall> sets;
        // The exact error lines in order, so an empty list also demands that no error is logged.
        std::vector<std::string> errors;
    };
    // A member of the wrong type silently takes its default: Value 5 becomes an empty string and
    // Modify "0" becomes 1. Modify 2147483648 is one more than an int32 can hold and becomes 1
    // too, while -3 is kept. Details may be of any type and arrives as styled text with a final
    // line break, "null\n" when it is missing. The s suffix on the last expected name keeps its
    // trailing NUL, which a plain literal would lose.
    const Case cases[] = {
        {"array root", R"([{"Configs":[]}])", E_FAIL, {}, {jsonParseFailed}},
        {"empty array", "[]", E_FAIL, {}, {jsonParseFailed}},
        {"not JSON", R"({"Configs":[)", E_FAIL, {}, {jsonParseFailed}},
        {"Configs an object", R"({"Configs":{}})", E_FAIL, {}, {noConfigList}},
        {"Configs a string", R"({"Configs":"[]"})", E_FAIL, {}, {noConfigList}},
        {"Configs a number", R"({"Configs":0})", E_FAIL, {}, {noConfigList}},
        {"no Configs", R"({"configs":[]})", E_FAIL, {}, {noConfigList}},
        {"Configs null", R"({"Configs":null})", S_OK, {}, {}},
        {"Configs empty", R"({"Configs":[]})", S_OK, {}, {}},
        {"a full set",
         R"({"Other":1,"Configs":[{"Value":"v","Name":"spa","ValueType":"t","Modify":0,
             "Details":{"b":"1","a":{"c":[1,2]},"e":{}}}]})",
         S_OK,
         {{"spa", "v", "t", 0,
           "{\n   \"a\" : {\n      \"c\" : [ 1, 2 ]\n   },\n   \"b\" : \"1\",\n   \"e\" : "
           "{}\n}\n"}},
         {}},
        {"defaults", R"({"Configs":[{"Name":"n"}]})", S_OK, {{"n", "", "", 1, "null\n"}}, {}},
        {"members of other types",
         R"({"Configs":[{"Name":"n","Value":5,"ValueType":null,"Modify":"0","Details":"x"}]})",
         S_OK,
         {{"n", "", "", 1, "\"x\"\n"}},
         {}},
        {"Modify out of range, Details an array",
         R"({"Configs":[{"Name":"n","Modify":2147483648,"Details":[]},
                        {"Name":"m","Modify":-3,"Details":null}]})",
         S_OK,
         {{"n", "", "", 1, "[]\n"}, {"m", "", "", -3, "null\n"}},
         {}},
        {"sets without a name are skipped",
         R"({"Configs":[{"Name":""},{"Value":"v"},{"Name":7},{"Name":"kept"}]})",
         S_OK,
         {{"kept", "", "", 1, "null\n"}},
         {noName, noName, noName}},
        {"elements that are not objects are skipped",
         R"({"Configs":["x",null,5,[],{"Name":"kept"}]})",
         S_OK,
         {{"kept", "", "", 1, "null\n"}},
         {badSet, badSet, badSet, badSet}},
        // The styled writer cuts a name at a NUL: "Name\u0000x" would be written as a second
        // "Name", and win. A NUL in a value is kept.
        {"sets with a NUL in a member name are skipped",
         R"({"Configs":[{"Name":"good","Name\u0000x":"evil"},
                        {"Name":"n","Details":{"a":[{"b\u0000":1}]}},{"Name":"kept\u0000"}]})",
         S_OK,
         {{"kept\0"s, "", "", 1, "null\n"}},
         {badSet, badSet}},
    };
    for (const Case& c : cases) {
        // Cleared before the object is built, so an error line written by its constructor would
        // also count against the case.
        kztest::ClearCompanyLog();
        RecordingConfig config;
        EXPECT_EQ(Deliver(config, c.document), c.result) << c.what;
        EXPECT_EQ(config.calls, c.sets) << c.what;
        EXPECT_EQ(MessagesAt(KZLOGEX::kLevelError), c.errors) << c.what;
    }
}

TEST_F(CompanyConfig, EverySetIsPassedOnInOrderWhateverTheOneBeforeReturned) {
    RecordingConfig config;
    // Three answers for four sets: a and c fail, b gets S_FALSE and d falls back to S_OK. The two
    // failures make the two error lines, yet the delivery as a whole still succeeds.
    config.results = {E_FAIL, S_FALSE, E_INVALIDARG};
    EXPECT_EQ(
        Deliver(config, R"({"Configs":[{"Name":"a"},{"Name":"b"},{"Name":"c"},{"Name":"d"}]})"),
        S_OK);
    // An ASSERT, because the next lines index up to calls[3] and must not run on a shorter vector.
    ASSERT_EQ(config.calls.size(), 4u);
    EXPECT_EQ(config.calls[0].name, "a");
    EXPECT_EQ(config.calls[3].name, "d");
    // A positive result is no failure.
    EXPECT_EQ(MessagesAt(KZLOGEX::kLevelError),
              (std::vector<std::string>{"OnRefreshSet failed.", "OnRefreshSet failed."}));
}

TEST_F(CompanyConfig, NoTextIsAnInvalidArgument) {
    RecordingConfig config;
    const char text[] = "{}";
    // The pointer is good here, so the length alone has to cause the refusal; the null pointer
    // further down comes with a positive length for the same reason.
    for (std::int32_t length : {0, -1}) {
        kztest::ClearCompanyLog();
        EXPECT_EQ(config.OnRefreshConfig(151, text, length), E_INVALIDARG) << length;
        EXPECT_EQ(MessagesAt(KZLOGEX::kLevelError),
                  std::vector<std::string>{"[CCompanyCFGBase::OnRefreshConfig] E_INVALIDARG."});
    }
    EXPECT_EQ(config.OnRefreshConfig(151, nullptr, 2), E_INVALIDARG);
    EXPECT_TRUE(config.calls.empty());
}

// The recorder stores whatever is written without looking at the threshold. A line that shows up
// in a case that does not list it therefore means that the code wrote it without heeding
// CompanyLogWanted.
TEST_F(CompanyConfig, LinesAreWrittenOnlyAtTheLevelsTheSharedLogWants) {
    const std::string document = R"({"Configs":[{"Name":""}]})";
    const std::string enter = "[CCompanyCFGBase::OnRefreshConfig] Enter.";
    const std::string date = "[CCompanyCFGBase::OnRefreshConfig] Json date: " + document;
    const std::string noName = "JsonParse: get Name failed.";
    struct Case {
        int threshold;
        std::vector<std::pair<int, std::string>> lines;
    };
    // A threshold names the highest level still wanted, and lower numbers are more severe. The
    // Info threshold drops the two lines of level 5 and keeps the error of level 2; the Fatal
    // threshold drops that error too.
    const Case cases[] = {
        {KZLOGEX::kLevelDebug, {{5, enter}, {5, date}, {2, noName}}},
        {KZLOGEX::kLevelTrace, {{5, enter}, {5, date}, {2, noName}}},
        {KZLOGEX::kLevelInfo, {{2, noName}}},
        {KZLOGEX::kLevelFatal, {}},
        {KZLOGEX::kLevelDisable, {}},
    };
    for (const Case& c : cases) {
        kztest::ClearCompanyLog();
        kztest::SetCompanyLogThreshold(c.threshold);
        RecordingConfig config;
        Deliver(config, document);
        std::vector<std::pair<int, std::string>> lines;
        for (const auto& line : CompanyLogLines()) {
            lines.emplace_back(line.level, line.message);
            EXPECT_EQ(line.source, "CompanyBasicConfig");
            EXPECT_EQ(line.function, kFunction);
            // The line number moves with every edit of the source, so it only has to be positive.
            EXPECT_GT(line.line, 0);
        }
        EXPECT_EQ(lines, c.lines) << "threshold " << c.threshold;
    }
}

TEST_F(CompanyConfig, ReadsNothingBeyondTheGivenLength) {
    struct Case {
        std::string document;
        platform::HRESULT result;
        std::size_t sets;
    };
    const Case cases[] = {
        {R"({"Configs":[{"Name":"a","Details":{"k":"v"}}]})", S_OK, 1},
        {R"({"Configs":[],"n":1234)", E_FAIL, 0},
        {R"({"Configs":[{"Name":"a)", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        kztest::GuardedText text(c.document);
        RecordingConfig config;
        EXPECT_EQ(
            config.OnRefreshConfig(151, text.data(), static_cast<std::int32_t>(c.document.size())),
            c.result)
            << c.document;
        EXPECT_EQ(config.calls.size(), c.sets) << c.document;
    }
}

TEST_F(CompanyConfig, InvalidUtf8IsReplacedNotPassedOn) {
    RecordingConfig config;
    // The byte 0xFF never occurs in UTF-8. The hex escape ends before the y because y is no hex
    // digit.
    const std::string document = "{\"Configs\":[{\"Name\":\"a\",\"Value\":\"x\xFFy\"}]}";
    EXPECT_EQ(Deliver(config, document), S_OK);
    ASSERT_EQ(config.calls.size(), 1u);
    EXPECT_EQ(config.calls[0].name, "a");
    EXPECT_EQ(config.calls[0].value, "x\uFFFDy");
    auto traces = MessagesAt(KZLOGEX::kLevelTrace);
    // One trace line for entering and one with the document's text, whose bad byte has to be
    // replaced in the same way as in the value.
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1], "[CCompanyCFGBase::OnRefreshConfig] Json date: " +
                             platform::WideToUtf8(platform::Utf8ToWide(document)));
}

TEST_F(CompanyConfig, LargeDocumentsAreHandledWhole) {
    // 1 MiB of sets, every one of them passed on.
    std::string document = R"({"Configs":[)";
    const std::string filler(200, 'f');
    int sets = 0;
    // Each set takes about 238 bytes, so some 4400 are made. The size is tested before a set is
    // added, so the text ends at or slightly above 1 MiB.
    while (document.size() < (1u << 20)) {
        if (sets > 0)
            document += ',';
        // The number is used before it is raised: names start at set0, and the last one is one
        // less than the final count.
        document += R"({"Name":"set)" + std::to_string(sets++) + R"(","Details":{"f":")" + filler +
                    R"("}})";
    }
    document += "]}";
    RecordingConfig config;
    EXPECT_EQ(Deliver(config, document), S_OK);
    ASSERT_EQ(config.calls.size(), static_cast<std::size_t>(sets));
    EXPECT_EQ(config.calls.back().name, "set" + std::to_string(sets - 1));
    EXPECT_EQ(config.calls.back().details, "{\n   \"f\" : \"" + filler + "\"\n}\n");

    // 1 MiB of nesting is refused, not followed down.
    const std::string deep = R"({"Configs":[)" + std::string(1u << 20, '[');
    // Drops the lines of the large delivery, so that the refusal has to account for exactly one
    // error line.
    kztest::ClearCompanyLog();
    RecordingConfig nested;
    EXPECT_EQ(Deliver(nested, deep), E_FAIL);
    EXPECT_TRUE(nested.calls.empty());
    EXPECT_EQ(MessagesAt(KZLOGEX::kLevelError),
              std::vector<std::string>{"[CCompanyCFGBase::OnRefreshConfig] Json parse failed."});
}

}  // namespace
