/*
 * Sends commands by name through an application built in the test and checks the text that comes
 * back, then calls the argument readers directly with hand-made Invoke values. A command passes
 * from the fixture's call to the handle, then to command_dispatcher, and its answer returns
 * through a Responder. Errors are compared by the words they must contain, successes by their
 * compact JSON.
 */
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/args.h"
#include "shared/app_state.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"
#include "tests/support/program_name.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

// Dispatches one call through a built (headless) application and answers what the page would receive.
class DispatchFixture : public ::testing::Test {
 protected:
  // APPDATA must be set before resolve_app_data_dir() runs, or the state would be built on the
  // folder of the user running the tests. The app is declared last, so it is destroyed first,
  // while the temporary folder still exists.
  DispatchFixture() {
    env.set("APPDATA", dir.path().string());
    desktop::Builder builder;
    builder
        .manage(
            std::make_unique<AppState>(dir / "Velmarin", resolve_app_data_dir(), std::string(vm::testing::kProgram)))
        .invoke_handler(command_dispatcher);
    app = std::make_unique<desktop::App>(std::move(builder.build({})).value());
  }

  // The responder writes to locals of this method, so it only suits commands that answer before
  // dispatch returns. The count catches a command that answers twice or not at all.
  desktop::Answer call(const std::string& name, desktop::Json args = desktop::Json::object()) {
    desktop::Answer answer;
    int answers = 0;
    app->handle().dispatch({name, std::move(args),
                            desktop::Responder(
                                [&](desktop::Answer a) {
                                  answer = std::move(a);
                                  ++answers;
                                },
                                name)});
    EXPECT_EQ(answers, 1) << name;
    return answer;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::unique_ptr<desktop::App> app;
};

TEST_F(DispatchFixture, UnknownAndCaseVariantNamesAreNotFound) {
  // Names must match exactly, without trimming or case folding. The empty name is quoted back too,
  // which gives "command  not found" with two spaces.
  for (const char* name : {"Get_endpoints", "get_endpoints ", "GET_ENDPOINTS", "get_endpoint", "", "nope"}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.payload.find(std::string("command ") + name + " not found"), std::string::npos) << a.payload;
  }
  EXPECT_TRUE(call("get_endpoints").ok);
}

TEST_F(DispatchFixture, ShortCommandsAnswerCompactJson) {
  auto legal = call("legal_status");
  ASSERT_TRUE(legal.ok);
  // rfind with position 0 can match only at the start, so this is a prefix test and the later
  // fields stay open.
  EXPECT_EQ(legal.payload.rfind("{\"accepted\":false,", 0), 0u);
  EXPECT_EQ(call("server_info").payload, "null");
  EXPECT_EQ(call("server_log").payload, "\"\"");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Velmarin/server"));
  std::filesystem::create_directories(dir / "Velmarin");
  auto rec = call("record_legal_acceptance", {{"ignored", 1}});
  EXPECT_TRUE(rec.ok);
  EXPECT_EQ(rec.payload, "null");
  EXPECT_EQ(call("legal_status").payload.rfind("{\"accepted\":true,", 0), 0u);
}

TEST(Args, MissingOrMistypedArgumentsNameCommandAndKey) {
  using desktop::Invoke;
  // The balance is the text "250", which is not converted to a number; the error has to name the
  // type it found.
  Invoke reset{"reset_simulation", {{"balance", "250"}}, {}};
  auto wrong = desktop::arg_number(reset, "balance");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("reset_simulation"), std::string::npos);
  EXPECT_NE(wrong.error().find("balance"), std::string::npos);
  EXPECT_NE(wrong.error().find("a string"), std::string::npos);

  Invoke start{"start_engine", desktop::Json::object(), {}};
  auto missing = desktop::arg_text(start, "mode");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("start_engine"), std::string::npos);
  EXPECT_NE(missing.error().find("mode"), std::string::npos);

  EXPECT_EQ(*desktop::arg_number({"reset_simulation", {{"balance", 250}}, {}}, "balance"), 250.0);
  // A 1 does not pass for true, and the key "Mode" does not stand in for "mode".
  EXPECT_FALSE(desktop::arg_bool({"server_install", {{"bring", 1}}, {}}, "bring"));
  EXPECT_FALSE(desktop::arg_text({"start_engine", {{"Mode", "sim"}}, {}}, "mode"));
}

}  // namespace
}  // namespace vm
