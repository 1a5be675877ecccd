/*
 * Runs AI models in a separate helper process and turns its answers into values or error
 * sentences. Requests go out over a socket as framed JSON with an optional binary block, and one
 * reader thread per helper matches the answers to waiting callers by id. The engine is probed once
 * and the verdict kept; `open_session` needs a good verdict before it yields a session, which
 * `run_model` then uses. A session belongs to the helper that opened it and dies with it, while
 * the next probe or open starts a new helper. The last part works out memory budgets and the
 * capability report.
 */
#include "ai/airuntime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "command/state.h"
#include "core/threads.h"
#include "core/utf8.h"
#include "governor/governor.h"
#include "platform/sysinfo.h"
#include "settings/published.h"
#include "settings/settings.h"

extern char** environ;

namespace airuntime {

namespace fs = std::filesystem;

namespace {

// ---- the helper process and its framed messages

struct Reply {
    // Set last, under the call's mutex, once the other two fields are final. A null `header` with
    // `done` set means the helper died, and `block` then holds the reason.
    bool done = false;
    core::Json header;
    std::string block;
};

// One waiting request, shared by the caller and the reader thread, so it lives until both have let
// it go.
struct Call {
    std::mutex mutex;
    std::condition_variable ready;
    Reply reply;
};

// Readers of the helper's answers that never throw: a value of another type reads as absent.
bool flag_of(const core::Json& h, const char* key) {
    auto it = h.find(key);
    return it != h.end() && it->is_boolean() && it->get<bool>();
}
// A negative or fractional number also reads as 0, the same as a missing key.
uint64_t number_of(const core::Json& h, const char* key) {
    auto it = h.find(key);
    return it != h.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
std::string text_of(const core::Json& h, const char* key) {
    auto it = h.find(key);
    return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string stopped_message(std::string_view why) {
    return fmt::format("the inference helper stopped ({}); Orrerium starts it again the next time a model is opened",
                       why);
}

// One started helper. The reader thread owns the reading end and ends with the helper;
// the writing end stays with this object until the last user lets it go.
class Helper {
  public:
    Helper(pid_t pid, int to_child, uint64_t generation) : pid_(pid), to_child_(to_child), generation_(generation) {}
    ~Helper() {
        if (to_child_ >= 0) ::close(to_child_);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    uint64_t generation() const { return generation_; }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    bool alive() const {
        std::lock_guard lock(mutex_);
        return alive_;
    }

    // Sends one request and waits for its answer; an error sentence when the helper is gone.
    std::expected<Reply, std::string> call(core::Json header, std::string_view block) {
        auto pending = std::make_shared<Call>();
        uint64_t id = 0;
        {
            // The check and the registration share one lock with the reader's final sweep. A
            // request is therefore either refused here or found by that sweep, and cannot slip in
            // between and wait forever.
            std::lock_guard lock(mutex_);
            if (!alive_) return std::unexpected(stopped_message(death_));
            id = next_id_++;
            calls_[id] = pending;
        }
        // The request was registered before it is sent because the answer can arrive before `send`
        // has even returned.
        header["id"] = id;
        if (auto sent = send(header, block); !sent) {
            finish(id);
            // A helper that cannot be written to is dead or dying. It counts as gone from now
            // on, not only once its reader has seen it end: a caller that asks whether it
            // still runs (to start a new one and try again) must not be told yes, nor may the
            // next request be sent into the same broken pipe.
            {
                std::lock_guard lock(mutex_);
                // A reason the reader has already recorded is kept, since it says more than a
                // failed write does.
                if (alive_) death_ = sent.error();
                alive_ = false;
            }
            ::kill(pid_, SIGKILL);
            return std::unexpected(stopped_message(sent.error()));
        }
        std::unique_lock wait(pending->mutex);
        // There is no time limit. The wait ends because the reader either delivers the answer or,
        // on its way out, marks every remaining call as done.
        pending->ready.wait(wait, [&] { return pending->reply.done; });
        // `take_frames` accepts only objects as headers, so a null one can come only from the
        // reader's final sweep.
        if (pending->reply.header.is_null()) return std::unexpected(stopped_message(pending->reply.block));
        return std::move(pending->reply);
    }

    // Sends a request whose answer nobody waits for (closing a session).
    void tell(core::Json header) {
        {
            std::lock_guard lock(mutex_);
            if (!alive_) return;
            header["id"] = next_id_++;
        }
        (void)send(header, {});
    }

    // The reader thread's body: answers in, until the helper closes its side or the
    // program closes down; then every call still waiting fails, and the helper is reaped.
    void read_loop(int from_child) {
        std::string buffer;
        std::string why = "it ended";
        char chunk[65536];
        for (;;) {
            if (core::closing_down()) {
                why = "Orrerium is closing";
                break;
            }
            pollfd p{from_child, POLLIN, 0};
            // The 200 ms limit lets the loop look at `closing_down` again even when the helper is
            // silent.
            const int r = ::poll(&p, 1, 200);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                why = std::strerror(errno);
                break;
            }
            if (r == 0) continue;
            const ssize_t n = ::read(from_child, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero is the end of the pipe and keeps the reason "it ended"; a read error ends the
            // loop with the same reason.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // After an unreadable frame there is no telling where the next one begins, so the
            // helper is given up rather than the one answer.
            if (!take_frames(buffer)) {
                why = "it sent an answer Orrerium could not read";
                break;
            }
        }
        ::close(from_child);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The signal is named only when no better reason is known. A helper that crashed with
        // signal 11 reports 11, because the kill above came too late to change its status; one
        // that had only closed its output reports 9.
        if (WIFSIGNALED(status) && why == "it ended") why = fmt::format("it was ended by signal {}", WTERMSIG(status));
        std::map<uint64_t, std::shared_ptr<Call>> left;
        {
            std::lock_guard lock(mutex_);
            alive_ = false;
            death_ = why;
            // The waiting calls are taken out under the lock and woken after it is released, so
            // `mutex_` and a call's own mutex are not held together.
            left.swap(calls_);
        }
        for (auto& [id, pending] : left) {
            std::lock_guard lock(pending->mutex);
            pending->reply.done = true;
            pending->reply.block = why;
            pending->ready.notify_all();
        }
    }

    // Ends the helper; its reader fails what is in flight.
    void end() { ::kill(pid_, SIGKILL); }

  private:
    // Writes one frame: two 4-byte lengths, lowest byte first, then the JSON header, then the raw
    // block. A header of 300 bytes (0x012C) starts the frame with 2C 01 00 00. An empty block has
    // length 0 and adds no bytes.
    std::expected<void, std::string> send(const core::Json& header, std::string_view block) {
        const std::string head = header.dump();
        std::string frame(8, '\0');
        const auto put = [&](std::size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
        };
        put(0, static_cast<uint32_t>(head.size()));
        put(4, static_cast<uint32_t>(block.size()));
        // Held for the whole frame, since one send may take only part of it and a second caller's
        // bytes must not land in the middle.
        std::lock_guard lock(write_mutex_);
        for (std::string_view part : {std::string_view(frame), std::string_view(head), block}) {
            while (!part.empty()) {
                // A socket, so that writing to a helper that died raises no SIGPIPE.
                const ssize_t n = ::send(to_child_, part.data(), part.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
                part.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return {};
    }

    // Takes every complete frame off the front of the buffer and leaves an unfinished one for the
    // next read. With lengths 20 and 100 a frame needs 8 + 20 + 100 = 128 bytes; if 90 have
    // arrived, the loop stops and keeps them. False means that the stream can no longer be
    // followed.
    bool take_frames(std::string& buffer) {
        std::size_t at = 0;
        while (buffer.size() - at >= 8) {
            const auto get = [&](std::size_t o) {
                uint32_t v = 0;
                // The reverse of `put` in `send`: it goes from the highest byte down, so 2C 01 00
                // 00 becomes 300 again.
                for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buffer[at + o + i]);
                return v;
            };
            // Held in 64 bits so that the sum 8 + head + block below cannot wrap.
            const uint64_t head = get(0), block = get(4);
            // Far beyond any answer the helper gives (the largest is one enlarged tile).
            if (head > (1u << 20) || block > (1ull << 31)) return false;
            if (buffer.size() - at < 8 + head + block) break;
            // Parsing with exceptions turned off gives a discarded value for bad JSON. An
            // exception here would leave the reader thread without failing the waiting calls.
            core::Json header = core::Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                  buffer.begin() + static_cast<std::ptrdiff_t>(at + 8 + head), nullptr,
                                                  false);
            if (header.is_discarded() || !header.is_object() || !header.contains("id") ||
                !header["id"].is_number_unsigned())
                return false;
            const uint64_t id = header["id"].get<uint64_t>();
            std::string body = buffer.substr(at + 8 + head, block);
            // Moved past the frame before the id is looked up, because the `continue` for an
            // unknown id would otherwise read the same frame again without end.
            at += 8 + head + block;
            std::shared_ptr<Call> pending;
            {
                std::lock_guard lock(mutex_);
                auto it = calls_.find(id);
                if (it == calls_.end()) continue;  // an answer nobody waits for
                pending = it->second;
                // Taken out of the map before the caller is woken, so each call is answered at
                // most once and the final sweep does not touch it.
                calls_.erase(it);
            }
            std::lock_guard lock(pending->mutex);
            pending->reply.header = std::move(header);
            pending->reply.block = std::move(body);
            pending->reply.done = true;
            pending->ready.notify_all();
        }
        // Removed once for all the frames taken, which moves the remaining bytes a single time.
        buffer.erase(0, at);
        return true;
    }

    // Harmless when the reader has already swept the map, since erasing a missing id does nothing.
    void finish(uint64_t id) {
        std::lock_guard lock(mutex_);
        calls_.erase(id);
    }

    const pid_t pid_;
    const int to_child_;
    const uint64_t generation_;
    // Guards `alive_`, `death_`, `next_id_` and `calls_`.
    mutable std::mutex mutex_;
    bool alive_ = true;
    std::string death_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::shared_ptr<Call>> calls_;
    // Kept apart from `mutex_` because a send can block while the helper is busy. The reader must
    // still be able to hand out answers then; with one mutex, a helper waiting for its answer to
    // be read and a program waiting for its request to be read could block each other.
    std::mutex write_mutex_;
};

// Guards the three variables below it, and is held while a helper is being started.
std::mutex g_helper_mutex;
std::shared_ptr<Helper> g_helper;
uint64_t g_generation = 0;
std::optional<HelperCommand> g_command;

// Starts the helper with a socket as its standard input and a pipe as its standard output, then
// gives it a reader thread. The caller holds `g_helper_mutex`, which the generation counter relies
// on. Every failure path closes the descriptors opened so far.
std::expected<std::shared_ptr<Helper>, std::string> start_helper(const HelperCommand& cmd) {
    if (cmd.script.empty() || !fs::is_regular_file(cmd.script))
        return std::unexpected(fmt::format("its program {} is not installed", cmd.script.string()));
    int to_child[2];
    // Close-on-exec on both channels keeps the helper from inheriting the program's ends. The
    // copies made by `adddup2` below do not carry that flag, so they stay open in the helper.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    int from_child[2];
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        // Saved first, because the two closes may change `errno`.
        const int err = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(std::string(std::strerror(err)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The helper's own folder holds its packages: it is started there.
    const std::string script = cmd.script.string();
    const char* argv[] = {cmd.node.c_str(), script.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The helper does not take the terminal's Ctrl-C: the program ends it itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, cmd.node.c_str(), &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(to_child[1]);
    ::close(from_child[1]);
    // `posix_spawnp` returns the error number and does not report it through `errno`.
    if (rc != 0) {
        ::close(to_child[0]);
        ::close(from_child[0]);
        return std::unexpected(fmt::format("{} could not be started: {}", cmd.node, std::strerror(rc)));
    }
    // From here on the object closes the socket. The pipe's reading end passes to the reader
    // thread only once that thread has started.
    auto helper = std::make_shared<Helper>(pid, to_child[0], ++g_generation);
    const int reader_fd = from_child[0];
    // The thread holds its own reference, so the object outlives its reader even after `g_helper`
    // and the sessions have let go.
    auto started = core::start_background_thread("orr-ai-helper", 0, [helper, reader_fd] { helper->read_loop(reader_fd); });
    // Without a reader nobody else would close the pipe or reap the process, so both happen here;
    // the socket goes with `helper` on return.
    if (!started) {
        ::close(reader_fd);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(started.error());
    }
    return helper;
}

// The running helper, started when there is none (or the last one died).
std::expected<std::shared_ptr<Helper>, std::string> running_helper() {
    // Held across the start, so that two callers who find no helper do not start one each.
    std::lock_guard lock(g_helper_mutex);
    // A dead helper is replaced, not revived. Sessions opened on it keep pointing to it and their
    // calls go on failing, so they have to be opened again.
    if (g_helper && g_helper->alive()) return g_helper;
    if (core::closing_down()) return std::unexpected(std::string("Orrerium is closing"));
    auto started = start_helper(g_command ? *g_command : default_helper_command());
    if (!started) return std::unexpected(started.error());
    g_helper = *started;
    return g_helper;
}

// ---- the probe's cache

std::shared_mutex g_probe_mutex;
std::shared_ptr<const EngineCapability> g_probe;

constexpr std::string_view kGpuNoteFound =
    "The inference engine can run on this computer's graphics card, and Orrerium has confirmed the path works. It is "
    "switched off until there is a real model to measure it against. Orrerium has been wrong about the graphics card "
    "before — the one place it was tried for decoding photos, it measured 8% SLOWER than the processor — so nothing "
    "here claims a speed-up nobody has timed. The first AI feature that ships a model will measure both and the "
    "faster one will win.";
constexpr std::string_view kGpuNoteNone =
    "The inference engine found no graphics card it can use on this computer, so every AI feature runs on the "
    "processor. Nothing here claims a speed-up nobody has timed.";
constexpr std::string_view kGovernanceNote =
    "Orrerium decides whether an AI job may start and how many photos it works on at once, using the same resource "
    "governor as every other heavy job — the same core reserve, the same share-of-free-memory ceiling, and the same "
    "free-space floor. The inference engine's own threads inside a single run are held to the same share of the "
    "processor.";

// Asks the helper what it can run and puts the answer into sentences. It does not fail: a helper
// that cannot start, dies or reports no processor path yields a verdict of unavailable with the
// reason in `detail`.
std::shared_ptr<const EngineCapability> take_probe() {
    auto cap = std::make_shared<EngineCapability>();
    bool cpu = false, gpu = false;
    std::string message;
    auto helper = running_helper();
    if (!helper) {
        message = fmt::format("the inference helper could not be started: {}", helper.error());
    } else {
        auto reply = (*helper)->call(core::Json{{"op", "probe"}}, {});
        if (!reply) {
            message = reply.error();
        } else {
            const core::Json& h = reply->header;
            cpu = flag_of(h, "cpu");
            // The graphics card counts only when the processor path works too, so `gpu_device` is
            // not true in an unavailable verdict.
            gpu = cpu && flag_of(h, "gpu");
            message = text_of(h, "cpu_error");
        }
    }
    cap->available = cpu;
    cap->cpu_device = cpu;
    cap->gpu_device = gpu;
    if (!cpu) {
        cap->detail = fmt::format(
            "The on-device inference engine could not be started on this computer ({}). AI features are unavailable "
            "here and are shown as unavailable — nothing else in Orrerium is affected.",
            message);
    } else {
        cap->detail = std::string(
                          "The on-device inference engine, ONNX Runtime, is available on this computer. Orrerium runs "
                          "it in a helper process of its own, so a fault inside it cannot take the rest of Orrerium "
                          "down.") +
                      (gpu ? " A graphics-card path is present as well."
                           : " No graphics-card path is available here; the processor is used, and nothing is lost.");
    }
    cap->gpu_note = std::string(gpu ? kGpuNoteFound : kGpuNoteNone);
    cap->governance_note = std::string(kGovernanceNote);
    return cap;
}

// Threads one run may use: the workers the governor would give a job started now.
uint64_t governed_threads() {
    const auto plan = governor::budget_for_job(settings::mode_in_force(), {});
    // At least one, even if the plan grants no workers.
    return std::max<uint64_t>(1, plan.cpu_workers);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    return s;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Entries that are not strings are dropped, and anything but an array gives an empty list.
std::vector<std::string> names_of(const core::Json& j) {
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& n : j)
        if (n.is_string()) out.push_back(n.get<std::string>());
    return out;
}

// Appends the values as they lie in memory, in the machine's own byte order, with no count or
// padding. The byte count has to travel in the request's header.
template <class T>
void append_values(std::string& block, const std::vector<T>& values) {
    block.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

}  // namespace

// A model open in one helper. The id means something only to that helper, so the session holds the
// helper itself and not whichever one is running now. Destroying the last reference asks the
// helper to close the model and waits for no answer.
class ModelSession {
  public:
    ModelSession(std::shared_ptr<Helper> helper, uint64_t id, std::vector<std::string> inputs,
                 std::vector<std::string> outputs)
        : helper(std::move(helper)), id(id), inputs(std::move(inputs)), outputs(std::move(outputs)) {}
    ~ModelSession() {
        // A dead helper has already taken its models with it, so there is nothing to close.
        if (helper->alive()) helper->tell(core::Json{{"op", "close"}, {"session", id}});
    }
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    std::shared_ptr<Helper> helper;
    uint64_t id;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

core::Json to_json(const EngineCapability& c) {
    core::Json j = core::Json::object();
    j["available"] = c.available;
    j["backend"] = c.backend;
    j["cpu_device"] = c.cpu_device;
    j["gpu_device"] = c.gpu_device;
    j["detail"] = c.detail;
    j["gpu_selectable"] = c.gpu_selectable;
    j["gpu_note"] = c.gpu_note;
    j["governance_note"] = c.governance_note;
    return j;
}

// Returns the kept verdict, or takes one and keeps it. A verdict of unavailable is kept as well,
// so later callers get it without a new attempt until `forget_probe` is called.
std::shared_ptr<const EngineCapability> probe_engine() {
    {
        std::shared_lock lock(g_probe_mutex);
        if (g_probe) return g_probe;
    }
    // Probed outside the lock: two first callers may both probe, and the later one stays.
    auto verdict = take_probe();
    std::unique_lock lock(g_probe_mutex);
    g_probe = verdict;
    return verdict;
}

void forget_probe() {
    std::unique_lock lock(g_probe_mutex);
    g_probe.reset();
}

std::string runner_error_text(const RunnerError& e) {
    switch (e.kind) {
        case ErrorKind::Unavailable:
            return fmt::format("This computer has no inference engine Orrerium can use ({}).", e.message);
        case ErrorKind::LoadFailed:
            return fmt::format(
                "The inference engine would not load this model ({}). It may be built for a newer version of the "
                "engine than this one, or the file may be damaged.",
                e.message);
        case ErrorKind::RunFailed: return fmt::format("The model ran but did not finish: {}", e.message);
    }
    // Reached only for a value outside the enumeration; the switch returns for each named kind.
    return e.message;
}

// Checks the verdict, the path and the helper in that order, then has the helper load the model.
// `Unavailable` means the engine or the helper is at fault, `LoadFailed` the model or its path.
Expected<Session> open_session(const fs::path& model) {
    auto verdict = probe_engine();
    if (!verdict->available) return std::unexpected(RunnerError{ErrorKind::Unavailable, verdict->detail});
    // The path travels to the helper as JSON text, which cannot carry other bytes.
    if (!core::utf8_valid(model.string()))
        return std::unexpected(RunnerError{ErrorKind::LoadFailed, "its path is not valid UTF-8"});
    auto helper = running_helper();
    if (!helper) return std::unexpected(RunnerError{ErrorKind::Unavailable, helper.error()});
    // The thread count is fixed when the model is opened; a later change of the governor's
    // settings reaches only sessions opened after it.
    core::Json req{{"op", "open"}, {"path", model.string()}, {"threads", governed_threads()}};
    auto reply = (*helper)->call(std::move(req), {});
    if (!reply) return std::unexpected(RunnerError{ErrorKind::Unavailable, reply.error()});
    const core::Json& h = reply->header;
    if (!flag_of(h, "ok")) {
        // Any other kind, or none at all, counts as a fault of the model.
        const ErrorKind k = text_of(h, "kind") == "unavailable" ? ErrorKind::Unavailable : ErrorKind::LoadFailed;
        return std::unexpected(RunnerError{k, trimmed(text_of(h, "error"))});
    }
    // Missing name lists come out empty, and the session is still made.
    return std::make_shared<const ModelSession>(*helper, number_of(h, "session"), names_of(h.value("inputs", core::Json())),
                                                names_of(h.value("outputs", core::Json())));
}

std::vector<std::string> model_input_names(const ModelSession& s) { return s.inputs; }
std::vector<std::string> model_output_names(const ModelSession& s) { return s.outputs; }
bool on_graphics_card(const ModelSession&) { return false; }

bool session_alive(const ModelSession& s) { return s.helper->alive(); }

std::string feature_mismatch_message(std::string_view label, const std::vector<std::string>& expected,
                                     const std::vector<std::string>& found) {
    return fmt::format(
        "This model file has no {} Orrerium recognises. It was looking for one of {}, and the file offers {}. The "
        "download may be a different build than Orrerium expects.",
        label, join(expected), found.empty() ? std::string("none it could read") : join(found));
}

// Sends all inputs in one request and returns the values of the one output asked for. Whatever
// goes wrong, a helper that died included, comes back as `RunFailed`; `session_alive` tells
// whether opening the model again is needed.
Expected<std::vector<float>> run_model(const ModelSession& s, const std::vector<FloatInput>& floats,
                                       const std::vector<IntInput>& ints, std::string_view output) {
    core::Json inputs = core::Json::array();
    std::string block;
    // The block carries the data in exactly the order of the `inputs` list, float inputs first.
    // Three floats followed by two int64 values make 12 + 16 = 28 bytes, which the helper can
    // divide only by the `bytes` entries, so list and block must grow together.
    for (const auto& in : floats) {
        inputs.push_back({{"name", in.name}, {"type", "float32"}, {"shape", in.shape}, {"bytes", in.data.size() * 4}});
        append_values(block, in.data);
    }
    for (const auto& in : ints) {
        inputs.push_back({{"name", in.name}, {"type", "int64"}, {"shape", in.shape}, {"bytes", in.data.size() * 8}});
        append_values(block, in.data);
    }
    core::Json req{{"op", "run"}, {"session", s.id}, {"inputs", std::move(inputs)}, {"output", std::string(output)}};
    auto reply = s.helper->call(std::move(req), block);
    if (!reply) return std::unexpected(RunnerError{ErrorKind::RunFailed, reply.error()});
    const core::Json& h = reply->header;
    if (!flag_of(h, "ok")) return std::unexpected(RunnerError{ErrorKind::RunFailed, trimmed(text_of(h, "error"))});
    const uint64_t count = number_of(h, "count");
    // The copy below takes its length from the block and its room from `count`, so the two must
    // agree: a count of 5 needs 20 bytes, and 19 are refused.
    if (reply->block.size() != count * 4)
        return std::unexpected(RunnerError{ErrorKind::RunFailed, "the helper's answer was cut short"});
    std::vector<float> out(count);
    std::memcpy(out.data(), reply->block.data(), reply->block.size());
    return out;
}

// Prefers `ai/helper.js` in the folder of the running program and falls back to the folder set
// when the program was built. The fallback is not checked here; `start_helper` reports it when the
// script is missing.
HelperCommand default_helper_command() {
    HelperCommand cmd;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path() / "ai" / "helper.js";
        if (fs::is_regular_file(beside, ec)) {
            cmd.script = beside;
            return cmd;
        }
    }
    cmd.script = fs::path(ORRERIUM_AI_HELPER_DIR) / "helper.js";
    return cmd;
}

void set_helper_command(std::optional<HelperCommand> command) {
    std::lock_guard lock(g_helper_mutex);
    // Setting the same command again leaves the running helper and its sessions alone.
    if (g_command == command) return;
    g_command = std::move(command);
    // The helper running now was started the old way: it ends, and the next use starts anew.
    if (g_helper) {
        // Calls in flight on the old helper fail through its reader, and sessions opened on it
        // stop working.
        g_helper->end();
        g_helper.reset();
    }
}

// The pointer is copied first so that `g_helper_mutex` is released before the helper's own mutex
// is taken. The number covers the current helper only.
std::size_t calls_in_flight() {
    std::shared_ptr<Helper> helper;
    {
        std::lock_guard lock(g_helper_mutex);
        helper = g_helper;
    }
    return helper ? helper->waiting() : 0;
}

namespace {

// The share of free memory, in per cent held to 10..90, that the situation lets AI work use.
unsigned memory_share(const settings::Governor& g, governor::Intent intent) {
    // The general share applies unless the situation has limits of its own, which then replace it.
    // `Manual` has none and keeps the general share.
    unsigned pct = g.ram_available_pct;
    switch (intent) {
        case governor::Intent::WhileUsing:
            if (g.while_using_limits) pct = g.while_using_limits->ram_available_pct;
            break;
        case governor::Intent::WhenAway:
            if (g.when_away_limits) pct = g.when_away_limits->ram_available_pct;
            break;
        case governor::Intent::Overnight:
            if (g.overnight_limits) pct = g.overnight_limits->ram_available_pct;
            break;
        case governor::Intent::Manual: break;
    }
    // A setting of 5 counts as 10 and one of 95 as 90, so AI work gets some memory but not all of
    // it.
    return std::clamp(pct, 10u, 90u);
}

}  // namespace

// With the governor switched off everything available may be used. Otherwise a share of 25 with
// 8000 MB available gives 2000 MB, with fractions of a byte cut off.
uint64_t memory_budget(const settings::Governor& g, governor::Intent intent, uint64_t available) {
    if (!g.enabled) return available;
    const unsigned pct = memory_share(g, intent);
    return static_cast<uint64_t>(static_cast<double>(pct) / 100.0 * static_cast<double>(available));
}

Status check_free_memory(const settings::Governor& g, governor::Intent intent, uint64_t free, uint64_t needed) {
    // Zero means that the amount is not known, and an unknown amount does not block the work.
    if (needed == 0 || free == 0) return {};
    // At a share of 50 with 4000 MB free, 2000 MB are allowed: a need of exactly 2000 passes and
    // one of 3000 is refused with all three figures in the message.
    const uint64_t allowed = memory_budget(g, intent, free);
    if (needed <= allowed) return {};
    const auto mb = [](uint64_t bytes) { return fmt::format("{:.0f}", static_cast<double>(bytes) / 1048576.0); };
    // Left out when the governor is off, as no percentage was applied then.
    const std::string share = g.enabled ? fmt::format(" ({}% of what is free)", memory_share(g, intent)) : "";
    return fail(fmt::format(
        "Not enough free memory to run this right now. It needs about {} MB and Orrerium may use {} MB of the {} MB "
        "currently free{}. Close some programs and try again, or raise the memory share in Settings \u2192 How much of "
        "this computer.",
        mb(needed), mb(allowed), mb(free), share));
}

// Gathers settings, memory, engine verdict and governor mode into one object for the page. The
// first call may start the helper, because it goes through `probe_engine`.
core::Json capability_report(command::State& state) {
    const settings::Settings s = state.settings_copy();
    const auto memory = platform::read_memory();
    // A reading the system does not give becomes 0, and the budget worked out from it is then 0
    // too.
    const uint64_t total = memory.total_bytes.value_or(0);
    const uint64_t available = memory.available_bytes.value_or(0);
    auto models = aicatalog::models_dir();
    const auto verdict = probe_engine();

    const settings::PerfMode mode = settings::mode_in_force();
    const char* mode_word = mode == settings::PerfMode::LowPower  ? "low power"
                            : mode == settings::PerfMode::Maximum ? "maximum"
                                                                  : "balanced";
    const uint64_t budget = memory_budget(s.governor, governor::current_intent(), available);

    std::string headline;
    // The switch is looked at before the verdict, so with AI turned off the page does not complain
    // about a missing engine.
    if (!s.ai_enabled) headline = "AI features are switched off. Everything else in Orrerium works exactly as it always has.";
    else if (verdict->available) headline = std::string(kPinnedModelsDisclaimer);
    else
        headline = fmt::format(
            "This computer has no inference engine Orrerium can use, so no AI feature can run here. {} Nothing else "
            "in Orrerium is affected.",
            verdict->detail);

    core::Json plan = core::Json::object();
    plan["missing_ids"] = core::Json::array();
    plan["missing_count"] = 0;
    plan["missing_bytes"] = 0;
    plan["installed_count"] = 0;
    plan["corrupt_count"] = 0;
    plan["edition_locked_count"] = 0;
    plan["nothing_to_do"] = true;
    plan["disclaimer"] = kPinnedModelsDisclaimer;

    core::Json j = core::Json::object();
    j["enabled"] = s.ai_enabled;
    j["capability"] = to_json(*verdict);
    j["edition"] = "everyday";
    j["edition_label"] = "Orrerium Everyday";
    j["mode"] = mode_word;
    // A models folder that cannot be had does not fail the report; it shows "." in its place.
    j["store_dir"] = models ? models->string() : std::string(".");
    j["models"] = core::Json::array();
    j["plan"] = std::move(plan);
    j["total_ram_bytes"] = total;
    j["available_ram_bytes"] = available;
    j["memory_budget_bytes"] = budget;
    j["governor_enabled"] = s.governor.enabled;
    j["any_model_ready"] = false;
    j["headline"] = std::move(headline);
    return j;
}

}  // namespace airuntime
