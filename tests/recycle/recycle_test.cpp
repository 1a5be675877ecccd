// The Trash calls on their own threads, the protected-copy guard, the guarded single-file
// recycle, permanent deletion and the two disposers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.h"
#include "library/protected_copy.h"
#include "library/trash_acts.h"
#include "platform/digest.h"
#include "recycle/recycle.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/trash_env.h"

namespace recycle_recycle_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

std::string current_thread_name() {
    // The buffer starts zeroed and the return code is not looked at, so a failed lookup gives an
    // empty string, which matches none of the names the tests expect. Linux limits a thread name
    // to 15 characters plus the terminator, so 32 bytes is ample.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// The protected copy set to `<folder>/orrerium/pictures/originals` for the life of the object.
class ProtectedCopy {
  public:
    // Publishes settings that hold only the vault folder, which is how the guard learns of the
    // copy without being handed a root. Build this before the recycle or disposer calls that
    // should see the protection.
    explicit ProtectedCopy(const fs::path& folder) {
        settings::Settings s;
        s.originals_vault_dir = folder.string();
        settings::refresh_managed_roots(s);
        // The root is spelled out here instead of being read back from the settings, so it must
        // stay in step with the layout that refresh_managed_roots derives from the folder.
        root_ = folder / "orrerium/pictures/originals";
    }
    // Publishes default settings, not the ones in force before, so two of these objects must not
    // overlap: the first to end would lift the protection of the other.
    ~ProtectedCopy() { settings::refresh_managed_roots(settings::Settings{}); }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// The path is quoted exactly as the caller spelled it, without normalizing, so a trailing slash in
// the request shows up in the expected text too.
std::string refusal_for(const fs::path& p) {
    return fmt::format("{} is inside the protected copy. Orrerium never deletes, moves or changes anything there — that "
                       "is the whole point of it. Remove it with your file manager if you really mean to.",
                       p.string());
}

TEST(TrashWorker, EachCallRunsOnANamedThreadAndReportsHowItEnded) {
    std::string seen;
    // The lambda writes to a local by reference and the test reads it right after the call, so
    // call_on_worker has to wait for the work to finish before it returns.
    auto ok = recycle::call_on_worker(recycle::kSendThread, "a.jpg", [&seen]() -> Status {
        seen = current_thread_name();
        return {};
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(seen, "orr-recycle");
    // Still having its own name shows that the caller was not renamed, so the work really ran on
    // another thread.
    EXPECT_NE(current_thread_name(), "orr-recycle");
    (void)recycle::call_on_worker(recycle::kListThread, "x", [&seen]() -> Status {
        seen = current_thread_name();
        return {};
    });
    EXPECT_EQ(seen, "orr-bin-list");

    // A failure that the work returns comes back word for word. An exception is caught on the
    // worker and turned into a fixed sentence around the label: items_label(2) supplies "2
    // item(s)", and the text "boom" does not reach the caller.
    auto refused = recycle::call_on_worker(recycle::kSendThread, "x", [] { return Status(fail("the client said no")); });
    EXPECT_EQ(refused.error(), "the client said no");
    auto thrown = recycle::call_on_worker(recycle::kSendThread, recycle::items_label(2),
                                          []() -> Status { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.error(), "the Trash call for 2 item(s) did not finish");
    EXPECT_EQ(recycle::files_label(5), "5 file(s)");
}

TEST(TrashCalls, SendListAndRestoreThroughTheWorkers) {
    TrashEnv env;
    std::vector<fs::path> folders{env.first()};
    // Without a second folder the whole test is skipped rather than run on one, so everything
    // below can count on two folders and four files.
    if (env.second()) folders.push_back(*env.second());
    else GTEST_SKIP() << env.second_reason();
    std::vector<fs::path> sent;
    for (const auto& folder : folders) {
        TrashEnv::write(folder / "one.jpg", "1");
        TrashEnv::write(folder / "two.jpg", "2");
        sent.push_back(folder / "one.jpg");
        sent.push_back(folder / "two.jpg");
    }
    // One file goes through the single call and the other three through the batch call, so both
    // ways of sending feed the same listing.
    ASSERT_TRUE(recycle::send_to_bin(sent[0]));
    ASSERT_TRUE(recycle::send_all_to_bin({sent.begin() + 1, sent.end()}));
    for (const auto& p : sent) EXPECT_FALSE(fs::exists(p));

    std::vector<recycle::BinItem> ours;
    // The listing may hold items that this test did not send, so only those whose original parent
    // equals one of the two folders are kept. With two files in each folder, four must remain.
    for (const auto& item : recycle::list_bin_on_worker())
        for (const auto& folder : folders)
            if (item.original_parent == folder.string()) ours.push_back(item);
    ASSERT_EQ(ours.size(), sent.size());
    // The listing serves the picking of items by the place they came from.
    std::size_t cursor = 0;
    auto first = jobs::next_bin_item_at_path(ours, cursor, core::normalize_path(sent[0]));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "one.jpg");
    EXPECT_GT(first->deleted_at, 0);

    // Each comes back holding the bytes it left with; the same item again finds nothing to put back.
    const auto restore = [](const recycle::BinItem& item) {
        const fs::path info(item.id);
        // Must mirror what was written above, since the size of 1 and the digest passed below
        // describe these bytes.
        const std::string bytes = item.name == "one.jpg" ? "1" : "2";
        return recycle::restore_holding_on_worker(
            info.parent_path().parent_path(), info.stem().string(), fs::path(item.original_parent) / item.name, 1,
            platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())), {});
    };
    for (const auto& item : ours) ASSERT_TRUE(restore(item)) << item.name;
    for (const auto& p : sent) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(restore(ours.front()));
}

TEST(ProtectedCopyGuard, RefusesTheCopyAndEverythingBelowItOnly) {
    testing_support::TempDir dir;
    const std::vector<std::string> roots{core::normalize_path(dir / "Safe/orrerium/pictures/originals")};
    const fs::path copy = dir / "Safe/orrerium/pictures/originals";
    fs::create_directories(copy / "2019");
    fs::create_directories(dir / "Safe/other");
    // This sibling begins with the same text as the root, so a bare string prefix test would
    // wrongly refuse it; the match has to end at a path separator.
    fs::create_directories(dir / "Safe/orrerium/pictures/originalsbook");
    struct Case {
        fs::path path;
        bool refused;
    };
    // A path need not exist to be refused, as not-yet.jpg shows. In the last case the backslash is
    // an ordinary character in a Linux file name, so `originals\x` is a sibling of the copy and
    // not a child.
    const std::vector<Case> cases = {
        {copy, true},
        {copy / "2019", true},
        {copy / "2019/not-yet.jpg", true},
        {dir / "Safe/orrerium/pictures/originals/", true},
        {dir / "Safe", false},
        {dir / "Safe/other", false},
        {dir / "Safe/orrerium/pictures/originalsbook", false},
        {dir / "Safe/orrerium/pictures/originals\\x", false},
    };
    for (const auto& c : cases) {
        auto r = library::refuse_inside_roots(roots, c.path);
        // The result is the refusal text, so a value means refused and an empty result means
        // allowed.
        EXPECT_EQ(r.has_value(), c.refused) << c.path;
        if (r) EXPECT_EQ(*r, refusal_for(c.path));
    }
    // A link outside that leads in, and a link inside that leads out, are both refused.
    fs::create_directory_symlink(copy / "2019", dir / "door");
    // The two links need different checks: `door` is caught only by resolving where it leads,
    // while `out` resolves to a place outside and is caught only by where the link itself stands.
    fs::create_directory_symlink(dir / "Safe/other", copy / "out");
    EXPECT_TRUE(library::refuse_inside_roots(roots, dir / "door"));
    EXPECT_TRUE(library::refuse_inside_roots(roots, copy / "out"));
    // With no roots configured nothing is refused, not even a path that was refused above.
    EXPECT_FALSE(library::refuse_inside_roots({}, copy / "2019"));
}

// A file known only by where it stands goes only as the file opened at its look: a folder, a
// link or nothing at the name is said when opening, and another file put at the name after the
// look (even of the same length) stays, as does anything in the protected copy.
TEST(GuardedRecycle, OnlyTheFileOpenedGoesAndFoldersLinksAndStrangersStay) {
    TrashEnv env;
    const fs::path here = env.first();
    ProtectedCopy copy(here / "Safe");
    TrashEnv::write(here / "photo.jpg", "12345");
    TrashEnv::write(here / "Folder/x.jpg", "x");
    TrashEnv::write(copy.root() / "kept.jpg", "k");
    fs::create_symlink(here / "nowhere.jpg", here / "dangling.jpg");

    auto held = trash_acts::HeldFile::open(here / "photo.jpg");
    ASSERT_TRUE(held);
    auto recycled = recycle::recycle_held(*held);
    ASSERT_TRUE(recycled) << recycled.error();
    // The 5 is the byte count of "12345". The extra parentheses keep the macro from splitting the
    // braced value at its commas.
    EXPECT_EQ(*recycled, (recycle::RecycleOutcome{5, true, false}));
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/photo.jpg"), "12345");

    // ELOOP for the dangling link shows that the open does not follow it; following would have
    // given ENOENT. ENOTDIR comes from using the regular file x.jpg as if it were a folder.
    const struct {
        fs::path path;
        int error;
    } unopened[] = {{here / "gone.jpg", ENOENT},
                    {here / "Folder", EISDIR},
                    {here / "dangling.jpg", ELOOP},
                    {here / "Folder/x.jpg/child", ENOTDIR}};
    for (const auto& k : unopened) {
        auto opened = trash_acts::HeldFile::open(k.path);
        ASSERT_FALSE(opened) << k.path;
        EXPECT_EQ(opened.error(), k.error) << k.path;
    }
    // Uses symlink_status because a plain exists would follow the link to its absent target and
    // report false even though the link is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(here / "dangling.jpg")));

    // Opening a file in the protected copy succeeds; the refusal comes only when the held file is
    // recycled.
    auto kept = trash_acts::HeldFile::open(copy.root() / "kept.jpg");
    ASSERT_TRUE(kept);
    auto protected_file = recycle::recycle_held(*kept);
    ASSERT_FALSE(protected_file);
    EXPECT_EQ(protected_file.error(), refusal_for(copy.root() / "kept.jpg"));
    EXPECT_TRUE(fs::exists(copy.root() / "kept.jpg"));

    TrashEnv::write(here / "swap.jpg", "first");
    auto looked = trash_acts::HeldFile::open(here / "swap.jpg");
    ASSERT_TRUE(looked);
    // A rename keeps the same file behind the open handle, so the held file is now away.jpg. The
    // newcomer "other" has five bytes like "first", so comparing sizes would not tell them apart.
    fs::rename(here / "swap.jpg", here / "away.jpg");
    TrashEnv::write(here / "swap.jpg", "other");
    EXPECT_FALSE(recycle::recycle_held(*looked));
    EXPECT_EQ(TrashEnv::read(here / "swap.jpg"), "other");
    EXPECT_EQ(TrashEnv::read(here / "away.jpg"), "first");
    EXPECT_FALSE(fs::exists(env.home_trash() / "files/swap.jpg"));
}

TEST(PermanentDeletion, RemovesFilesFoldersAndLinksAndStopsAtTheFirstFailure) {
    testing_support::TempDir dir;
    TrashEnv::write(dir / "Folder/a/b.jpg", "b");
    TrashEnv::write(dir / "target.jpg", "t");
    fs::create_symlink(dir / "target.jpg", dir / "link.jpg");
    // A path that is already absent counts as deleted, so repeating a deletion is not an error.
    EXPECT_TRUE(recycle::delete_permanently(dir / "absent"));
    EXPECT_TRUE(recycle::delete_permanently(dir / "Folder"));
    EXPECT_FALSE(fs::exists(dir / "Folder"));
    EXPECT_TRUE(recycle::delete_permanently(dir / "link.jpg"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.jpg")));
    EXPECT_TRUE(fs::exists(dir / "target.jpg"));

    TrashEnv::write(dir / "first.jpg", "1");
    TrashEnv::write(dir / "third.jpg", "3");
    recycle::PermanentDisposer permanent;
    // Stamps pair with paths by position. The middle path lies below a regular file and carries
    // that file's stamp, so it cannot be matched. The batch runs in order and is not rolled back:
    // the first file stays deleted and the third is never reached.
    auto stopped = permanent.dispose_stamped({dir / "first.jpg", dir / "target.jpg/bad", dir / "third.jpg"},
                                             {platform::stamp_of(dir / "first.jpg"), platform::stamp_of(dir / "target.jpg"),
                                              platform::stamp_of(dir / "third.jpg")});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), fmt::format("did not remove {}: another file stands there now than the one Orrerium "
                                           "proved, so it was left as it is",
                                           (dir / "target.jpg/bad").string()));
    EXPECT_FALSE(fs::exists(dir / "first.jpg"));
    EXPECT_TRUE(fs::exists(dir / "third.jpg"));
}

TEST(Disposers, ProtectedPathsArePassedOverInABatch) {
    TrashEnv env;
    const fs::path here = env.first();
    ProtectedCopy copy(here / "Safe");
    const fs::path kept = copy.root() / "a.jpg";
    TrashEnv::write(kept, "a");
    TrashEnv::write(here / "b.jpg", "b");
    TrashEnv::write(here / "c.jpg", "c");

    const recycle::RecycleBinDisposer bin;
    const recycle::PermanentDisposer permanent;
    // The casts give both pointers one common type, without which the braced list could not be
    // deduced.
    for (const recycle::Disposer* d : {static_cast<const recycle::Disposer*>(&bin), static_cast<const recycle::Disposer*>(&permanent)}) {
        // Passing over a protected path counts as success here, unlike recycle_held, which returns
        // the refusal as an error. A true result therefore does not prove that the file is gone.
        EXPECT_TRUE(d->dispose_stamped({kept}, {platform::stamp_of(kept)}));
        EXPECT_TRUE(fs::exists(kept));
    }
    // This has to come before the first real disposal below, which creates the Trash folder.
    EXPECT_FALSE(fs::exists(env.home_trash()));  // no Trash call was made for a protected path

    ASSERT_TRUE(bin.dispose_stamped({kept, here / "b.jpg"}, {platform::stamp_of(kept), platform::stamp_of(here / "b.jpg")}));
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/b.jpg"), "b");
    ASSERT_TRUE(bin.dispose_stamped({here / "c.jpg"}, {platform::stamp_of(here / "c.jpg")}));
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/c.jpg"), "c");
    EXPECT_TRUE(fs::exists(kept));

    // The call hands back what it actually sent, so a batch of protected paths alone succeeds with
    // an empty list.
    auto sent = recycle::send_unprotected_to_bin({kept});
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->empty());
}

// A path handed to a disposer without the stamp of its proof was proven by nothing: neither way
// sends or deletes anything of the batch, the proven file beside it included, and both say so.
TEST(Disposers, APathWithoutTheStampOfItsProofIsRefusedWithItsBatch) {
    const recycle::RecycleBinDisposer bin;
    const recycle::PermanentDisposer permanent;
    for (const recycle::Disposer* d : {static_cast<const recycle::Disposer*>(&bin), static_cast<const recycle::Disposer*>(&permanent)}) {
        // Each disposer gets a fresh environment, so files or Trash entries left by one cannot
        // affect the checks on the other.
        TrashEnv env;
        const fs::path proven = env.first() / "proven.jpg", unproven = env.first() / "stranger.jpg";
        TrashEnv::write(proven, "the copy proven");
        TrashEnv::write(unproven, "someone's file");
        // Both entry points run against the same two files, which works only because a refused
        // batch leaves them in place for the second pass.
        for (const bool traced : {false, true}) {
            std::vector<platform::TrashSlot> placed;
            const std::vector<fs::path> paths{proven, unproven};
            const std::vector<std::optional<platform::FileStamp>> stamps{platform::stamp_of(proven), std::nullopt};
            const auto refused = traced ? d->dispose_traced(paths, stamps, placed) : d->dispose_stamped(paths, stamps);
            ASSERT_FALSE(refused);
            // The error must name the path that lacked a stamp, so the caller can tell which one
            // held up the batch.
            EXPECT_NE(refused.error().find(unproven.string()), std::string::npos) << refused.error();
            EXPECT_TRUE(placed.empty());
            // Fewer stamps than paths leave the last one without its proof, too.
            EXPECT_FALSE(d->dispose_stamped({unproven}, {}));
        }
        EXPECT_EQ(TrashEnv::read(proven), "the copy proven");
        EXPECT_EQ(TrashEnv::read(unproven), "someone's file");
        EXPECT_TRUE(testing_support::trash_entries_from(env.first()).empty());
    }
}

}  // namespace
