/*
 * Pins down how free text from a blocked run, or the input of a tool call, becomes either a
 * platform failure code or a form of questions for a person. The tests follow the data from the
 * outside in and back: classifying the text, finding a JSON form in it, then normalising single
 * questions, their ids, flags and options, and last the tool call entry point. Many walk a table
 * of cases and name the row with SCOPED_TRACE; a failed ASSERT inside such a loop ends the whole
 * test, so later rows do not run. Expected payloads are compared as exact compact JSON with
 * members in alphabetical order, so adding or renaming a member breaks several tests at once. No
 * state is shared between tests.
 */
#include "execution/human_request_content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace dravon::execution_loop {
namespace {

using json::Json;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; text that does
// not parse therefore marks the test failed and yields a default Json, and the caller carries on
// with that.
Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Reads the ids back out of the serialised payload, in form order and with duplicates kept, so the
// tests see what a reader of the payload would see.
std::vector<std::string> question_ids(const HumanRequestContent& content) {
  std::vector<std::string> ids;
  // The parsed form needs a name: the loop walks a part of it, and a temporary in the loop header
  // would be gone before the first step.
  const Json form = parsed(content.payload);
  for (const Json& question : form["questions"]) {
    ids.push_back(question["id"].get<std::string>());
  }
  return ids;
}

TEST(BlockedPlatformFailure, BlocksNoPersonCanLift) {
  struct Case {
    std::string text;
    // Absent when the text is not a platform failure and a person may still be asked.
    std::optional<std::string_view> code;
  };
  // Matching ignores case and looks for plain substrings with no word boundary: "http 4010" counts
  // because it contains "http 401", while two spaces before 401 do not match. A platform failure
  // is found even when the text also asks for a login, as in the HTTP 401 row, but merely asking
  // for an api key is not one.
  const std::vector<Case> cases = {
      {"policy said SECURITY_Policy_Rejected", "SECURITY_POLICY_REJECTED"},
      {"联网目标属于私网或本机地址，不能访问", "SECURITY_POLICY_REJECTED"},
      {"请检查安全策略与网络允许列表", "SECURITY_POLICY_REJECTED"},
      {"Credential_Scope_Mismatch on gateway", "MODEL_GATEWAY_CREDENTIAL_SCOPE_MISMATCH"},
      {"HTTP 401 from upstream; 请登录", "AUTHENTICATION_REQUIRED"},
      {"Unauthorized", "AUTHENTICATION_REQUIRED"},
      {"authentication_required", "AUTHENTICATION_REQUIRED"},
      // The first row that matches wins.
      {"http 401 and security_policy_rejected", "SECURITY_POLICY_REJECTED"},
      {"http 4010 is not special", "AUTHENTICATION_REQUIRED"},
      {"http  401", std::nullopt},
      {"请提供 api key", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto failure = blocked_platform_failure(c.text);
    // Presence is compared first, so the dereference of the expected code below is reached only
    // when there is one.
    ASSERT_EQ(failure.has_value(), c.code.has_value());
    if (failure) {
      EXPECT_EQ(failure->code, *c.code);
    }
  }
  // The table compares codes only; the text shown to people is checked here, for one of them.
  EXPECT_EQ(blocked_platform_failure("unauthorized")->message,
            "平台认证失败，无法通过用户补充信息继续");
}

TEST(BlockedHumanRequestContent, KindPromptAndDefaultForm) {
  struct Case {
    std::string name;
    std::string text;
    bool intervention;
    std::string prompt;
  };
  // The prompt is the trimmed text. Text that trims to nothing gets a fixed sentence instead and
  // counts as a clarification, so the prompt is not left empty.
  const std::vector<Case> cases = {
      {"intervention word", "  请先登录测试环境  ", true, "请先登录测试环境"},
      {"ascii word in any case", "Need an API KEY to go on", true, "Need an API KEY to go on"},
      {"clarification", "缺少目标市场的范围", false, "缺少目标市场的范围"},
      {"empty intervention impossible, empty clarification", " \n ", false,
       "任务需要用户补充信息才能继续，请说明缺少的输入。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, since the call takes the pending form by reference and may empty it.
    std::optional<HumanRequestContent> no_form;
    const BlockedHumanRequest request = blocked_human_request_content(c.text, no_form);
    EXPECT_EQ(request.intervention, c.intervention);
    EXPECT_EQ(request.content.prompt, c.prompt);
    // The prompt is pasted into the expected JSON unescaped, so prompts in the table must hold no
    // quotes, backslashes or line breaks.
    EXPECT_EQ(request.content.payload,
              R"({"questions":[{"allowCustom":true,"id":"question","multiple":false,)"
              R"("options":[],"question":")" +
                  c.prompt +
                  R"(","required":true}],)"
                  R"("schema":"dravon.execution.human-request.v1"})");
  }
}

TEST(BlockedHumanRequestContent, LongAnswerIsClippedInPromptAndQuestion) {
  std::optional<HumanRequestContent> no_form;
  // 1899 + 2 = 1901 characters, one past the limit of 1900. The cut counts characters, not bytes:
  // 行 is the 1900th and stays whole, 尾 goes, and the ellipsis is added on top, so the result is
  // again 1901 characters long.
  const std::string text = std::string(1899, 'x') + "行尾";
  const BlockedHumanRequest request = blocked_human_request_content(text, no_form);
  const std::string clipped = std::string(1899, 'x') + "行…";
  EXPECT_EQ(request.content.prompt, clipped);
  EXPECT_EQ(parsed(request.content.payload)["questions"][0]["question"], clipped);
}

TEST(BlockedHumanRequestContent, PendingToolFormIsTakenAsClarification) {
  std::optional<HumanRequestContent> form =
      HumanRequestContent{.prompt = "选哪个？", .payload = R"({"questions":[]})"};
  // A text asking for a login is an intervention when judged alone, as the table above shows; the
  // pending form outranks it and makes the request a clarification.
  const BlockedHumanRequest request = blocked_human_request_content("请先登录", form);
  EXPECT_FALSE(request.intervention);
  EXPECT_EQ(request.content.prompt, "选哪个？");
  // The call consumes the form, so a later call with the same variable finds none pending.
  EXPECT_FALSE(form.has_value());
}

TEST(BlockedHumanRequestContent, FormInTheAnswerReplacesTheDefault) {
  std::optional<HumanRequestContent> no_form;
  const BlockedHumanRequest request = blocked_human_request_content(
      "需要确认授权范围：\n```JSON\n{\"question\":\"开放哪些目录？\",\"options\":[\"src\"]}\n```",
      no_form);
  // Unlike a pending tool form, a form written inside the answer replaces the prompt and the
  // payload but does not turn the request into a clarification.
  EXPECT_TRUE(request.intervention);
  EXPECT_EQ(request.content.prompt, "开放哪些目录？");
  // The bare question object is wrapped into a list of one, and the string option "src" grows into
  // an object whose label and value are both "src".
  EXPECT_EQ(request.content.payload,
            R"({"questions":[{"allowCustom":true,"id":"question","multiple":false,)"
            R"("options":[{"label":"src","recommended":false,"value":"src"}],)"
            R"("question":"开放哪些目录？","required":true}],)"
            R"("schema":"dravon.execution.human-request.v1"})");
}

TEST(StructuredHumanRequestPayload, CandidatesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> prompt;  // absent: no form found
  };
  // A candidate that is valid JSON but yields no question does not end the search. In the braces
  // row, the } and { inside strings are not counted and the escaped quote does not close its
  // string, so the first object ends where it should. An empty questions array is final for its
  // object: the outer question is not used in its place, whereas a questions member of another
  // type is ignored.
  const std::vector<Case> cases = {
      {"whole text", R"(  {"question":"全文"}  )", "全文"},
      {"fenced with upper-case tag", "说明\n```Json\n{\"prompt\":\"围栏\"}\n```\n尾", "围栏"},
      {"fenced without tag", "```\n{\"question\":\"无标签\"}\n```", "无标签"},
      {"balanced object with braces in strings",
       R"(前言 {"question":"用 } 还是 {？","x":"\"}"} 后记 {"question":"第二个"})",
       "用 } 还是 {？"},
      {"other tag line: the piece is skipped, the balanced object still found",
       "```python\n{\"question\":\"代码\"}\n```", "代码"},
      {"first candidate without question, next one used",
       "```json\n{\"note\":1}\n```\n```json\n{\"question\":\"第二块\"}\n```", "第二块"},
      {"unbalanced", R"(前言 {"question":"缺右括号")", std::nullopt},
      {"not json", "{question: 1}", std::nullopt},
      {"array: its first object", R"([{"question":"a"}])", "a"},
      {"empty questions array", R"({"questions":[],"question":"外层"})", std::nullopt},
      {"questions not an array: the object itself", R"({"questions":"x","question":"外层"})",
       "外层"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback is not empty, so the rows without a result also show that it cannot create a
    // form where no usable object was found.
    const auto content = structured_human_request_payload(c.text, "备用");
    ASSERT_EQ(content.has_value(), c.prompt.has_value());
    if (content) {
      EXPECT_EQ(content->prompt, *c.prompt);
    }
  }
}

TEST(StructuredHumanRequestPayload, FiveQuestionsBecomeThreeWithPositionalIds) {
  const std::string five = R"({"questions":[{"question":"一"},{"question":"二"},{"question":"三"},)"
                           R"({"question":"四"},{"question":"五"}]})";
  const auto content = structured_human_request_payload("```json\n" + five + "\n```", "");
  ASSERT_TRUE(content);
  EXPECT_EQ(question_ids(*content),
            (std::vector<std::string>{"question", "question2", "question3"}));
  EXPECT_EQ(content->prompt, "一");

  // A dropped question does not shift the names of the others; ids are not made unique.
  const auto dropped = structured_human_request_payload(
      R"({"questions":[7,{"question":"二"},{"question":"三","id":"question2"},{"question":"四"}]})",
      "");
  ASSERT_TRUE(dropped);
  // Two questions, not three: the limit of three covers the entries before unusable ones are
  // dropped. Entry 0 is the number 7 and is dropped, 二 at index 1 becomes question2, 三 brings its
  // own id question2, and 四 at index 3 is past the limit.
  EXPECT_EQ(question_ids(*dropped), (std::vector<std::string>{"question2", "question2"}));
  EXPECT_EQ(dropped->prompt, "二");
}

TEST(StructuredHumanRequestPayload, PayloadSizeLimit) {
  // One question with twelve described options; the last description tunes the size.
  const auto form = [](std::size_t last_description_chars) {
    Json options = Json::array();
    for (int i = 0; i < 12; ++i) {
      // The number in front keeps the labels distinct; equal ones would give equal values and be
      // merged as repeats, shrinking the payload.
      options.push_back(
          Json{{"label", std::to_string(i) + std::string(80, 'l')},
               {"description", std::string(i == 11 ? last_description_chars : 400, 'd')}});
    }
    return json::dump_compact(Json{{"question", "大"}, {"options", options}});
  };
  const auto base = structured_human_request_payload(form(400), "");
  ASSERT_TRUE(base);
  const std::size_t base_chars = utf8::count_chars(base->payload);
  // These two bounds keep the sums below meaningful. At most 8000 means the last description need
  // not shrink below 400. At least 7400 means it grows to at most 400 + 8000 - 7400 = 1000, the
  // length at which descriptions start to be clipped.
  ASSERT_LE(base_chars, 8000U);
  ASSERT_GE(base_chars, 7400U);

  // Each added d lengthens the payload by one character. With a base of 7700, for example, the
  // last description becomes 700 long and the payload exactly 8000.
  const std::string exact = form(400 + 8000 - base_chars);
  const auto accepted = structured_human_request_payload(exact, "");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(utf8::count_chars(accepted->payload), 8000U);

  const std::string over = form(401 + 8000 - base_chars);
  // One character more gives 8001, and the form is refused outright, not shortened to fit.
  EXPECT_FALSE(structured_human_request_payload(over, ""));

  // An oversized form is passed over for the next candidate.
  const auto next = structured_human_request_payload(
      "```json\n" + over + "\n```\n```json\n{\"question\":\"小\"}\n```", "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prompt, "小");
}

TEST(NormalizeHumanRequestQuestion, QuestionText) {
  struct Case {
    std::string name;
    std::string value;
    std::string fallback;
    std::optional<std::string> question;
  };
  // The fallback, trimmed, stands in only for an object that looks like a question, through a
  // question, options or header member; a label and an id are not enough. If the fallback is blank
  // too, the question is dropped.
  const std::vector<Case> cases = {
      {"question wins", R"({"question":" 问 ","prompt":"提示"})", "备", "问"},
      {"blank question, prompt used", R"({"question":"  ","prompt":"提示"})", "备", "提示"},
      {"question member of another type: fallback", R"({"question":3})", " 备用 ", "备用"},
      {"options only: fallback", R"({"options":["a"]})", "备用", "备用"},
      {"header only: fallback", R"({"header":"h"})", "备用", "备用"},
      {"options only, empty fallback: dropped", R"({"options":["a"]})", "  ", std::nullopt},
      {"no question member at all", R"({"label":"x","id":"y"})", "备用", std::nullopt},
      {"not an object", R"("问")", "备用", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto question = normalize_human_request_question(parsed(c.value), c.fallback, 0);
    ASSERT_EQ(question.has_value(), c.question.has_value());
    if (question) {
      EXPECT_EQ((*question)["question"], *c.question);
    }
  }
}

TEST(NormalizeHumanRequestQuestion, QuestionIds) {
  struct Case {
    std::string value;
    // Counted from zero, while generated names count from one and the first has no number: 0 gives
    // "question", 2 gives "question3".
    std::size_t position;
    std::string id;
  };
  // Characters outside letters, digits, dot, underscore and dash turn into dashes, and dashes at
  // the ends are dropped, so "第一题x" leaves "x" and "第一题" leaves nothing and takes the positional
  // name. An id starting with an underscore or a dot is rejected, not repaired. The members are
  // tried in the order id, questionId, key, but one that is present with an unusable type, even
  // null, stops the search. Long ids are cut to 64 characters with no ellipsis.
  const std::vector<Case> cases = {
      {R"({"id":" Step 1/2 "})", 0, "Step-1-2"},
      {R"({"id":"a_b.c-d"})", 1, "a_b.c-d"},
      {R"({"id":"--x--"})", 0, "x"},
      {R"({"id":"----"})", 0, "question"},
      {R"({"id":"第一题"})", 2, "question3"},
      {R"({"id":"第一题x"})", 0, "x"},
      {R"({"id":"_x"})", 1, "question2"},
      {R"({"id":".x"})", 0, "question"},
      {R"({"id":""})", 0, "question"},
      {R"({"id":7,"questionId":"usable"})", 0, "question"},
      {R"({"questionId":"q-id","key":"k"})", 0, "q-id"},
      {R"({"key":"k"})", 0, "k"},
      {R"({"id":null,"key":"k"})", 0, "question"},
      {R"({"id":")" + std::string(70, 'a') + R"("})", 0, std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Json value = parsed(c.value);
    // The rows carry only id members and the fallback is empty, so without this text the question
    // would be dropped before its id could be checked.
    value["question"] = "问";
    const auto question = normalize_human_request_question(value, "", c.position);
    ASSERT_TRUE(question);
    EXPECT_EQ((*question)["id"], c.id);
  }
}

TEST(NormalizeHumanRequestQuestion, FlagsAndOptionalMembers) {
  struct Case {
    std::string name;
    std::string value;
    std::string expected;
  };
  // With no options, multiple and allowCustom are forced to false and true whatever the input
  // says, since free text is then the only way to answer; required is still honoured. A flag that
  // is not a boolean takes its default, so "no" leaves required true. A blank title gives way to
  // header, and placeholder and title are left out when there is nothing to put in them.
  const std::vector<Case> cases = {
      {"defaults", R"({"question":"q"})",
       R"({"allowCustom":true,"id":"question","multiple":false,"options":[],"question":"q",)"
       R"("required":true})"},
      {"flags without options",
       R"({"question":"q","multiple":true,"allowCustom":false,)"
       R"("required":false})",
       R"({"allowCustom":true,"id":"question","multiple":false,"options":[],"question":"q",)"
       R"("required":false})"},
      {"flags with an option",
       R"({"question":"q","multiple":true,"allowCustom":false,)"
       R"("required":"no","options":["a"]})",
       R"({"allowCustom":false,"id":"question","multiple":true,"options":[{"label":"a",)"
       R"("recommended":false,"value":"a"}],"question":"q","required":true})"},
      {"flag of another type", R"({"question":"q","multiple":"true","options":["a"]})",
       R"({"allowCustom":true,"id":"question","multiple":false,"options":[{"label":"a",)"
       R"("recommended":false,"value":"a"}],"question":"q","required":true})"},
      {"placeholder and title from header",
       R"({"question":"q","placeholder":" 例如 ","title":" ","header":"标题"})",
       R"({"allowCustom":true,"id":"question","multiple":false,"options":[],)"
       R"("placeholder":"例如","question":"q","required":true,"title":"标题"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto question = normalize_human_request_question(parsed(c.value), "", 0);
    ASSERT_TRUE(question);
    EXPECT_EQ(json::dump_compact(*question), c.expected);
  }
}

TEST(NormalizeHumanRequestQuestion, Options) {
  struct Case {
    std::string name;
    std::string options;
    std::string expected;
  };
  // Repeats are judged by value, not by label: "another a" is dropped because its value "a" is
  // already taken. Only a real true marks an option as recommended.
  const std::vector<Case> cases = {
      {"string and object options",
       R"([" 甲 ",{"title":"乙","id":"b","hint":"说明","recommended":true},{"name":"丙"}])",
       R"([{"label":"甲","recommended":false,"value":"甲"},)"
       R"({"description":"说明","label":"乙","recommended":true,"value":"b"},)"
       R"({"label":"丙","recommended":false,"value":"丙"}])"},
      {"skipped elements", R"(["  ",{"value":" "},{"description":"no label"},3,null,["x"]])", "[]"},
      {"value names the label when nothing else does", R"([{"value":"v"}])",
       R"([{"label":"v","recommended":false,"value":"v"}])"},
      {"repeated value keeps the first",
       R"(["a",{"label":"another a","value":"a"},{"label":"b","recommended":"yes"}])",
       R"([{"label":"a","recommended":false,"value":"a"},)"
       R"({"label":"b","recommended":false,"value":"b"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto question = normalize_human_request_question(
        Json{{"question", "q"}, {"options", parsed(c.options)}}, "", 0);
    ASSERT_TRUE(question);
    EXPECT_EQ(json::dump_compact((*question)["options"]), c.expected);
  }

  // Twelve distinct options at most; repeats do not count towards them.
  Json many = Json::array({"0", "0"});
  // Fifteen entries, fourteen of them distinct. The first twelve distinct are 0 to 11, so the last
  // one kept is "11"; had the second "0" used up a place, the list would end at "10".
  for (int i = 1; i <= 13; ++i) many.push_back(std::to_string(i));
  const auto question =
      normalize_human_request_question(Json{{"question", "q"}, {"options", many}}, "", 0);
  ASSERT_TRUE(question);
  ASSERT_EQ((*question)["options"].size(), 12U);
  EXPECT_EQ((*question)["options"][11]["value"], "11");

  // Long texts are clipped with an ellipsis.
  const auto clipped = normalize_human_request_question(
      Json{{"question", "q"},
           {"options", Json::array({Json{{"label", std::string(501, 'x')},
                                         {"description", std::string(1001, 'y')}}})}},
      "", 0);
  ASSERT_TRUE(clipped);
  EXPECT_EQ((*clipped)["options"][0]["label"], std::string(500, 'x') + "…");
  // The option names no value, so it takes over the label as clipped, ellipsis included.
  EXPECT_EQ((*clipped)["options"][0]["value"], std::string(500, 'x') + "…");
  EXPECT_EQ((*clipped)["options"][0]["description"], std::string(1000, 'y') + "…");
}

TEST(ToolHumanRequestContent, OnlyUsableRequestUserInputCalls) {
  struct Case {
    std::string tool;
    std::string input;
    std::optional<std::string> prompt;
  };
  // The tool name must match exactly, case included. Options without any question text are refused
  // here, as in the normalising test with a blank fallback.
  const std::vector<Case> cases = {
      {"request_user_input", R"({"questions":[{"question":"选哪个？","options":["a","b"]}]})",
       "选哪个？"},
      {"request_user_input", R"({"questions":[{"options":["a"]}]})", std::nullopt},
      {"Request_User_Input", R"({"question":"选哪个？"})", std::nullopt},
      {"bash", R"({"question":"选哪个？"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    const auto content = tool_human_request_content(c.tool, c.input);
    ASSERT_EQ(content.has_value(), c.prompt.has_value());
    if (content) {
      EXPECT_EQ(content->prompt, *c.prompt);
    }
  }
}

TEST(ToolHumanRequestContent, LargeInputs) {
  // A ten-mebibyte question is clipped.
  const std::string big = R"({"question":")" + std::string(10 * 1024 * 1024, 'q') + R"("})";
  // The input is far beyond the 8000-character payload limit and still accepted, so the question
  // has to be clipped before the size is measured.
  const auto content = tool_human_request_content("request_user_input", big);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->prompt, std::string(1900, 'q') + "…");

  // Inputs that would take quadratic time if candidates were searched from every brace.
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // Two mebibytes of braces that never close: scanning to the end from each one would take about 2
  // × 10^12 steps. No time is asserted here, so a slow search shows only as a test that hardly
  // finishes.
  EXPECT_FALSE(tool_human_request_content("request_user_input", std::string(kSize, '{')));
  std::string objects;
  while (objects.size() < kSize) objects += R"({"a":"}{"})";
  // Every object is balanced and has braces inside its string, yet none holds a question, so the
  // search gets no early success.
  EXPECT_FALSE(tool_human_request_content("request_user_input", objects));
  std::string fences;
  while (fences.size() < kSize) fences += "```json\n{\"a\":1}\n```";
  // The same for fenced blocks: each one parses but has no question, and the fences follow each
  // other without a line break.
  EXPECT_FALSE(tool_human_request_content("request_user_input", fences));
}

}  // namespace
}  // namespace dravon::execution_loop
