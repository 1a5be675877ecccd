// The inference runtime on small real ONNX models written at test time (with the operator
// kinds of the real int8 graphs), through the real helper process: names, known answers,
// the three failure sentences, a helper that is missing, and one killed under a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/airuntime.h"
#include "support/helper_children.h"
#include "support/temp_dir.h"

namespace ai_runtime_test {

namespace fs = std::filesystem;
using namespace airuntime;
using testing_support::TempDir;
using testing_support::helper_children;

// One temporary folder of models serves the whole suite, while the helper command and the
// remembered probe verdict are reset around each test. Files a test writes stay for the tests
// after it, so their names must not collide.
class AiRuntime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string cmd = fmt::format("/usr/bin/python3 '{}/tests/ai/make_models.py' '{}'", ORRERIUM_SOURCE_DIR,
                                            dir_->path().string());
        // std::system gives the shell's wait status, so zero means the script ran and ended well;
        // a missing interpreter also shows up here as non-zero.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-onnx writes the test models (scripts/bootstrap installs it)";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The helper command and the probe verdict live outside the fixture, so a value from an
    // earlier test would decide this one. With nullopt the default command applies.
    void SetUp() override {
        set_helper_command(std::nullopt);
        forget_probe();
    }
    // This runs even when an ASSERT has left the test body early, so a broken helper command set
    // by one test does not reach the next.
    void TearDown() override {
        set_helper_command(std::nullopt);
        forget_probe();
    }
    static fs::path model(const char* name) { return dir_->path() / name; }

    // Gives nullptr after recording a failure, because a gtest ASSERT cannot be used in a function
    // that returns a value. Callers must ASSERT the result before they dereference it.
    static Session open(const char* name) {
        auto s = open_session(model(name));
        EXPECT_TRUE(s) << (s ? "" : runner_error_text(s.error()));
        return s ? *s : nullptr;
    }
    // Both vectors must hold four values to fit the fixed {1, 4} shape; nothing here checks that.
    // The names are those text.onnx lists for its inputs.
    static std::vector<IntInput> ids(std::vector<int64_t> tokens, std::vector<int64_t> mask) {
        return {{"input_ids", {1, 4}, std::move(tokens)}, {"attention_mask", {1, 4}, std::move(mask)}};
    }
    // One 3×3 image with one channel: rows 0 1 2, 3 4 5 and 6 7 255. The 255 stretches the range
    // to 0..255, which makes the quantisation step 1, so the small whole numbers survive
    // unrounded.
    static std::vector<FloatInput> pixels() {
        return {{"pixel_values", {1, 1, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 255}}};
    }

    static TempDir* dir_;
};
TempDir* AiRuntime::dir_ = nullptr;

// Passes with or without a graphics card: the expected end of the detail text follows gpu_device,
// while gpu_selectable must be false either way.
TEST_F(AiRuntime, ProbeFindsTheEngineOnTheProcessor) {
    auto cap = probe_engine();
    EXPECT_TRUE(cap->available) << cap->detail;
    EXPECT_TRUE(cap->cpu_device);
    EXPECT_EQ(cap->backend, "onnxruntime");
    EXPECT_FALSE(cap->gpu_selectable);
    EXPECT_TRUE(cap->detail.ends_with(cap->gpu_device ? " A graphics-card path is present as well."
                                                      : " No graphics-card path is available here; the processor is "
                                                        "used, and nothing is lost."))
        << cap->detail;
    EXPECT_FALSE(cap->gpu_note.empty());
    EXPECT_FALSE(cap->governance_note.empty());
    // What is compared is the verdict object itself, not its contents. A second probe of the same
    // machine would report the same facts, so the inequality after forget_probe shows that a new
    // probe was made.
    EXPECT_EQ(probe_engine(), cap) << "the verdict is kept until it is forgotten";
    forget_probe();
    EXPECT_NE(probe_engine(), cap);
}

TEST_F(AiRuntime, OpensModelsAndGivesTheirNamesAndKnownAnswers) {
    auto vision = open("vision.onnx");
    auto text = open("text.onnx");
    ASSERT_TRUE(vision && text);
    EXPECT_EQ(model_input_names(*vision), std::vector<std::string>{"pixel_values"});
    EXPECT_EQ(model_output_names(*vision), std::vector<std::string>{"image_embeds"});
    // The order counts here as well: the names must come in the order listed, not just be present.
    EXPECT_EQ(model_input_names(*text), (std::vector<std::string>{"input_ids", "attention_mask"}));
    EXPECT_EQ(model_output_names(*text), (std::vector<std::string>{"text_embeds", "ids"}));
    EXPECT_FALSE(on_graphics_card(*vision));

    // Quantised exactly (the largest value is 255), then a 2×2 convolution of ones.
    auto out = run_model(*vision, pixels(), {}, "image_embeds");
    ASSERT_TRUE(out) << runner_error_text(out.error());
    // Each value is the sum of one 2×2 window: 0+1+3+4 = 8, 1+2+4+5 = 12, 3+4+6+7 = 20 and
    // 4+5+7+255 = 271. Comparing floats exactly is fine because these are small whole numbers.
    EXPECT_EQ(*out, (std::vector<float>{8, 12, 20, 271}));

    // Integer inputs only: token rows looked up, normalised, quantised and multiplied; the
    // masked last position gives zeros.
    auto embeds = run_model(*text, {}, ids({0, 1, 2, 3}, {1, 1, 1, 0}), "text_embeds");
    ASSERT_TRUE(embeds) << runner_error_text(embeds.error());
    const std::vector<float> expected{2, -2, 2, -2, 0, 0, 0, 0};
    // The size has to be settled before the loop, which indexes the answer by the length of the
    // expected list and would run past a shorter one.
    ASSERT_EQ(embeds->size(), expected.size());
    // The values pass through normalising and quantising, so they are compared within 0.01 and not
    // exactly.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*embeds)[i], expected[i], 0.01) << i;
}

// Covers the run and load failures; the third kind, Unavailable, is provoked in
// AMissingOrBrokenHelperLeavesTheEngineUnavailable. One text session is used throughout, so a
// refusal that ended the helper would spoil the steps after it.
TEST_F(AiRuntime, EveryFailureIsOneOfTheThreeSentences) {
    auto text = open("text.onnx");
    ASSERT_TRUE(text);
    const fs::path junk = dir_->path() / "junk.onnx";
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the helper is asked to load them.
    std::ofstream(junk) << "this is not a model";

    auto no_output = run_model(*text, {}, ids({0, 1, 2, 3}, {1, 1, 1, 1}), "pooled");
    ASSERT_FALSE(no_output);
    EXPECT_EQ(runner_error_text(no_output.error()),
              "The model ran but did not finish: this model has no output called “pooled”");

    // The model does list “ids” among its outputs, so this is a different refusal from the one
    // above: the output exists, but run_model hands back floats.
    auto int_output = run_model(*text, {}, ids({0, 1, 2, 3}, {1, 1, 1, 1}), "ids");
    ASSERT_FALSE(int_output);
    EXPECT_EQ(runner_error_text(int_output.error()),
              "The model ran but did not finish: output “ids” is not a float tensor");

    // token_type_ids is not an input of this model. The sentence must name it; what follows the
    // colon is left open and not compared.
    auto bad_input = run_model(*text, {}, {{"input_ids", {1, 4}, {0, 1, 2, 3}}, {"token_type_ids", {1, 4}, {0, 0, 0, 0}}},
                               "text_embeds");
    ASSERT_FALSE(bad_input);
    EXPECT_TRUE(runner_error_text(bad_input.error()).starts_with("The model ran but did not finish: input “token_type_ids”: "))
        << runner_error_text(bad_input.error());

    // The shape {1, 5} promises five values and four are given. Just the kind of failure is
    // checked, not the wording.
    auto wrong_shape = run_model(*text, {}, {{"input_ids", {1, 5}, {0, 1, 2, 3}}, {"attention_mask", {1, 4}, {1, 1, 1, 1}}},
                                 "text_embeds");
    ASSERT_FALSE(wrong_shape);
    EXPECT_EQ(wrong_shape.error().kind, ErrorKind::RunFailed);

    // The shapes are right this time; token 99 has no row in the table, so the failure comes from
    // the lookup while the model runs.
    auto id_out_of_table = run_model(*text, {}, ids({0, 1, 2, 99}, {1, 1, 1, 1}), "text_embeds");
    ASSERT_FALSE(id_out_of_table);
    EXPECT_EQ(id_out_of_table.error().kind, ErrorKind::RunFailed);

    // Three ways not to load: a file that is no model, a path with nothing there, and a name whose
    // byte 0xE9 is not valid UTF-8. The last must also come back as an ordinary LoadFailed,
    // although such a name cannot be written as JSON text unchanged.
    for (const fs::path& p : {junk, dir_->path() / "absent.onnx", dir_->path() / "caf\xe9.onnx"}) {
        auto s = open_session(p);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::LoadFailed);
        const std::string t = runner_error_text(s.error());
        EXPECT_TRUE(t.starts_with("The inference engine would not load this model (")) << t;
        EXPECT_TRUE(t.ends_with("). It may be built for a newer version of the engine than this one, or the file may "
                                "be damaged."))
            << t;
    }

    // The helper answered each refusal and is still there for the next run.
    EXPECT_TRUE(run_model(*text, {}, ids({0, 1, 2, 3}, {1, 1, 1, 1}), "text_embeds"));
    // An empty list of offered names turns into “none it could read” in place of a list.
    EXPECT_EQ(feature_mismatch_message("phrase input", {"input_ids"}, {}),
              "This model file has no phrase input Orrerium recognises. It was looking for one of input_ids, and the "
              "file offers none it could read. The download may be a different build than Orrerium expects.");
}

// A helper script written at test time that answers every request with `frame`.
fs::path answering_helper(const fs::path& dir, const char* name, const std::string& frame_js) {
    // frame_js is pasted in as a JavaScript expression, not as quoted text, and is evaluated again
    // whenever data arrives. The script does not parse what it receives, and it exits when its
    // stdin closes.
    const fs::path p = dir / name;
    std::ofstream(p) << "process.stdin.on('data', () => { process.stdout.write(" << frame_js
                     << "); });\nprocess.stdin.on('end', () => process.exit(0));\n";
    return p;
}

TEST_F(AiRuntime, AMissingOrBrokenHelperLeavesTheEngineUnavailable) {
    struct Case {
        const char* what;
        HelperCommand command;
    };
    // A frame: header length, block length, header.
    const std::string wrong_types =
        "(() => { const h = Buffer.from(JSON.stringify({id: 1, ok: 'yes', cpu: 'yes', cpu_error: 7})); "
        "const l = Buffer.alloc(8); l.writeUInt32LE(h.length, 0); return Buffer.concat([l, h]); })()";
    // The garbage frame announces a 3-byte header and no block, then sends “abc”, which is not
    // JSON. The huge one announces 4294967295 header bytes and sends none, so waiting for them
    // would hang. The crashing one exits while its expression is evaluated, before anything is
    // written. In the Node.js case the program alone is wrong, as the loop fills in the default
    // script.
    const Case cases[] = {
        {"no helper script", {"node", dir_->path() / "nowhere" / "helper.js"}},
        {"no Node.js", {(dir_->path() / "no-node").string(), HelperCommand{}.script}},
        {"a helper that crashes at once", {"node", answering_helper(dir_->path(), "crash.js", "(process.exit(3), '')")}},
        {"a helper that answers garbage", {"node", answering_helper(dir_->path(), "garbage.js", "Buffer.concat([Buffer.from([3, 0, 0, 0, 0, 0, 0, 0]), Buffer.from('abc')])")}},
        {"a helper whose answer has the wrong types", {"node", answering_helper(dir_->path(), "types.js", wrong_types)}},
        {"a helper that announces a huge answer", {"node", answering_helper(dir_->path(), "huge.js", "Buffer.from([255,255,255,255,0,0,0,0])")}},
    };
    // Taken by value because the table is const and the script may be filled in below.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command.script.empty()) c.command.script = default_helper_command().script;
        set_helper_command(c.command);
        // A helper already running stays in use until it ends: end it.
        for (pid_t pid : helper_children()) ::kill(pid, SIGKILL);
        // SIGKILL takes effect some time after kill returns, so this waits up to 100 × 20 ms = 2 s
        // for the children to go. Probing sooner could still reach the old helper.
        for (int i = 0; i < 100 && !helper_children().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        forget_probe();
        auto cap = probe_engine();
        EXPECT_FALSE(cap->available);
        EXPECT_FALSE(cap->cpu_device);
        EXPECT_TRUE(cap->detail.starts_with("The on-device inference engine could not be started on this computer ("))
            << cap->detail;
        // The model itself is sound, so the refusal can come only from the missing engine. Its
        // sentence must carry the probe's detail word for word.
        auto s = open_session(model("vision.onnx"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::Unavailable);
        EXPECT_EQ(runner_error_text(s.error()),
                  "This computer has no inference engine Orrerium can use (" + cap->detail + ").");
    }
}

// Follows one helper through its death: the run it was working on fails, its old session stays
// unusable, and a new open gets a working helper with another process id.
TEST_F(AiRuntime, AKilledHelperFailsTheRunInFlightAndIsStartedAgain) {
    auto vision = open("vision.onnx");
    ASSERT_TRUE(vision);
    auto children = helper_children();
    // There must be exactly one helper, or the signals below might go to a process that is not
    // serving this session.
    ASSERT_EQ(children.size(), 1u);
    const pid_t first = children[0];
    // Held still so the run is surely in flight when the helper dies: sent, and not answered.
    ::kill(first, SIGSTOP);
    // launch::async matters: a deferred call would not start until get(), and no run would be in
    // flight when the helper is killed.
    auto in_flight = std::async(std::launch::async, [&] { return run_model(*vision, pixels(), {}, "image_embeds"); });
    // The second condition ends the wait if the run returns early, for example with an error,
    // where calls_in_flight might never be seen above zero.
    while (calls_in_flight() == 0 && in_flight.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
        std::this_thread::yield();
    ::kill(first, SIGKILL);
    // SIGKILL also ends a stopped process, so no SIGCONT is needed. get() then returns once the
    // run has noticed the death; a run that missed it would hang here.
    auto failed = in_flight.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::RunFailed);
    EXPECT_TRUE(runner_error_text(failed.error()).starts_with("The model ran but did not finish: the inference helper stopped"))
        << runner_error_text(failed.error());

    // Its sessions are gone with it; the next open starts a new helper.
    EXPECT_FALSE(run_model(*vision, pixels(), {}, "image_embeds"));
    auto again = open("vision.onnx");
    ASSERT_TRUE(again);
    auto out = run_model(*again, pixels(), {}, "image_embeds");
    ASSERT_TRUE(out) << runner_error_text(out.error());
    EXPECT_EQ(*out, (std::vector<float>{8, 12, 20, 271}));
    // One child again, not two: the dead helper must no longer be counted beside its successor.
    children = helper_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children[0], first);
}

// A helper that can no longer be written to counts as gone at once, whether or not its reader
// has seen it end yet: this one stops reading its requests but keeps its answers open, so only
// the failed write tells. The caller that asks whether it still runs is told no (a job then
// starts a new helper and tries the photo again), and the next open starts a new helper rather
// than sending into the same broken pipe.
TEST_F(AiRuntime, AHelperThatCannotBeWrittenToIsGoneAtOnce) {
    const fs::path script = dir_->path() / "deaf.js";
    // Input is gathered in `pending` because a pipe may split or join frames. A frame is two
    // little-endian 32-bit lengths, then header and block; the answers leave the block length at
    // zero. The probe is answered normally. At the next request stdin is closed, and the answer
    // follows 100 ms later, so the pipe is already broken when the open succeeds. The interval
    // keeps Node.js running once stdin is gone.
    std::ofstream(script) << "let pending = Buffer.alloc(0);\n"
                             "const answer = (a) => {\n"
                             "  const head = Buffer.from(JSON.stringify(a)), l = Buffer.alloc(8);\n"
                             "  l.writeUInt32LE(head.length, 0);\n"
                             "  process.stdout.write(Buffer.concat([l, head]));\n"
                             "};\n"
                             "process.stdin.on('data', (c) => {\n"
                             "  pending = Buffer.concat([pending, c]);\n"
                             "  while (pending.length >= 8) {\n"
                             "    const h = pending.readUInt32LE(0), b = pending.readUInt32LE(4);\n"
                             "    if (pending.length < 8 + h + b) break;\n"
                             "    const req = JSON.parse(pending.subarray(8, 8 + h).toString());\n"
                             "    pending = pending.subarray(8 + h + b);\n"
                             "    if (req.op === 'probe') { answer({id: req.id, ok: true, cpu: true}); continue; }\n"
                             "    // Deaf from the open on: the requests' pipe is closed before the answer goes.\n"
                             "    process.stdin.destroy();\n"
                             "    require('fs').closeSync(0);\n"
                             "    setInterval(() => {}, 1000);\n"
                             "    setTimeout(() => answer({id: req.id, ok: true, session: 1, inputs: ['x'], outputs: ['y']}), 100);\n"
                             "    return;\n"
                             "  }\n"
                             "});\n";
    set_helper_command(HelperCommand{"node", script});
    auto deaf = open_session(model("vision.onnx"));
    // The open succeeds although no model was loaded: the script makes up the session and its
    // names.
    ASSERT_TRUE(deaf) << runner_error_text(deaf.error());

    auto failed = run_model(**deaf, pixels(), {}, "image_embeds");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(runner_error_text(failed.error()).find("the inference helper stopped") != std::string::npos)
        << runner_error_text(failed.error());
    // Asked straight after the failed run, with no wait, while the script's interval still keeps
    // its process alive.
    EXPECT_FALSE(session_alive(**deaf));

    set_helper_command(std::nullopt);
    auto again = open("vision.onnx");
    ASSERT_TRUE(again);
    auto out = run_model(*again, pixels(), {}, "image_embeds");
    ASSERT_TRUE(out) << runner_error_text(out.error());
    // The script cannot compute these sums, so the right answer shows that the default helper took
    // over.
    EXPECT_EQ(*out, (std::vector<float>{8, 12, 20, 271}));
}

TEST_F(AiRuntime, AModelIsOpenedWithTheThreadsTheGovernorGivesAJob) {
    // A helper that writes down every request it gets and answers as an engine would.
    const fs::path log = dir_->path() / "requests.log";
    // The script appends to its log, so lines left from an earlier run of this test would be read
    // as requests of this one.
    fs::remove(log);
    const fs::path script = dir_->path() / "recording.js";
    // The request is logged with a synchronous append before it is answered, so once open_session
    // returns, the open request is already in the file. JSON.stringify escapes line breaks, which
    // keeps one request to a line.
    std::ofstream(script) << "const fs = require('fs');\n"
                             "let pending = Buffer.alloc(0);\n"
                             "process.stdin.on('data', (c) => {\n"
                             "  pending = Buffer.concat([pending, c]);\n"
                             "  while (pending.length >= 8) {\n"
                             "    const h = pending.readUInt32LE(0), b = pending.readUInt32LE(4);\n"
                             "    if (pending.length < 8 + h + b) break;\n"
                             "    const req = JSON.parse(pending.subarray(8, 8 + h).toString());\n"
                             "    pending = pending.subarray(8 + h + b);\n"
                             "    fs.appendFileSync('" << log.string() << "', JSON.stringify(req) + '\\n');\n"
                             "    const answer = req.op === 'probe' ? {cpu: true} : {session: 1, inputs: ['x'], outputs: ['y']};\n"
                             "    answer.id = req.id; answer.ok = true;\n"
                             "    const head = Buffer.from(JSON.stringify(answer)), l = Buffer.alloc(8);\n"
                             "    l.writeUInt32LE(head.length, 0);\n"
                             "    process.stdout.write(Buffer.concat([l, head]));\n"
                             "  }\n"
                             "});\n"
                             "process.stdin.on('end', () => process.exit(0));\n";
    set_helper_command(HelperCommand{"node", script});
    auto s = open_session(model("vision.onnx"));
    ASSERT_TRUE(s) << runner_error_text(s.error());
    // “x” is the name the script makes up, so this shows that the recording helper answered and
    // not a real one.
    EXPECT_EQ(model_input_names(**s), std::vector<std::string>{"x"});
    std::ifstream in(log);
    std::string line;
    core::Json open_request;
    // Other requests, such as a probe, may stand in the log too; the last one whose op is “open”
    // is kept. If there is none, open_request stays a non-object and the ASSERT below stops the
    // test.
    while (std::getline(in, line))
        if (auto j = core::Json::parse(line); j["op"] == "open") open_request = j;
    ASSERT_TRUE(open_request.is_object()) << "the helper was asked to open the model";
    EXPECT_EQ(open_request["path"], model("vision.onnx").string());
    const uint64_t workers = governor::budget_for_job(settings::mode_in_force(), {}).cpu_workers;
    // At least one thread is asked for even when the governor grants none: 0 workers give 1, and 4
    // give 4.
    EXPECT_EQ(open_request["threads"], std::max<uint64_t>(1, workers));
}

TEST_F(AiRuntime, RunsFromManyThreadsAtOnceEachGetTheirOwnAnswer) {
    auto vision = open("vision.onnx");
    auto text = open("text.onnx");
    ASSERT_TRUE(vision && text);
    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run; the sessions
        // are shared by reference, which is the point of the test.
        runs.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 10; ++i) {
                const float k = static_cast<float>(t + 1);
                // The centre pixel lies in all four 2×2 windows and the corner 255 in the last one
                // alone, so k = 3 gives 3, 3, 3, 258. Every thread has its own k from 1 to 6, and
                // an answer delivered to the wrong thread would show.
                auto out = run_model(*vision, {{"pixel_values", {1, 1, 3, 3}, {0, 0, 0, 0, k, 0, 0, 0, 255}}}, {},
                                     "image_embeds");
                if (!out || *out != std::vector<float>{k, k, k, k + 255}) return false;
                if (!run_model(*text, {}, ids({0, 1, 2, 3}, {1, 1, 1, 1}), "text_embeds")) return false;
            }
            return true;
        }));
    }
    // The threads report through a bool and the expectation is made here. get() also waits for
    // each thread, so the sessions outlive their use.
    for (auto& r : runs) EXPECT_TRUE(r.get());
}

}  // namespace ai_runtime_test
