// A temporary HOME (so the Pictures folder, the data home and settings.json are the test's
// own) and a fake mount table with a few drives the way Linux mounts them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/scoped_env.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "support/fake_system.h"
#include "platform/volumes.h"
#include "support/gate_wait.h"
#include "support/temp_dir.h"

namespace testing_support {

// HOME and the XDG folders inside a temporary folder.
class TempHome {
  public:
    TempHome()
        : home_(dir_.path() / "home"),
          h_("HOME", home_.string()),
          c_("XDG_CONFIG_HOME", (home_ / ".config").string()),
          d_("XDG_DATA_HOME", (home_ / ".local/share").string()) {
        std::filesystem::create_directories(home_);
    }
    const std::filesystem::path& base() const { return dir_.path(); }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path pictures() const { return home_ / "Pictures"; }
    std::filesystem::path vault_parent() const { return pictures() / "Orrerium"; }
    std::filesystem::path data_home() const { return home_ / ".local/share/Orrerium"; }

  private:
    TempDir dir_;
    std::filesystem::path home_;
    ScopedEnv h_, c_, d_;
};

// A fake mount table: "/" on ext4 and, below `drives`, an ext4 backup disk, a FAT USB
// stick, an NFS share and a tmpfs. The vault routines read it until the object goes away.
class FakeDrives {
  public:
    explicit FakeDrives(const std::filesystem::path& drives) : drives_(drives) {
        for (const char* d : {"backup", "stick", "nas", "ram", "other-backup"})
            std::filesystem::create_directories(drives_ / d);
        sys_.add_disk("sda", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 8, 0, false,
                      false);
        sys_.add_partition("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", 8, 1);
        sys_.add_partition("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda2", 8, 2);
        sys_.add_disk("sdb", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
                      8, 16, true, false);
        sys_.add_partition("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
                           "sdb1", 8, 17);
        sys_.add_uuid("1111-aaaa", "sda2");
        sys_.add_label("Backup", "sda2");
        sys_.add_uuid("2222-BBBB", "sdb1");
        set_table(false);
        platform::set_volume_roots(platform::VolumeRoots{sys_.roots(), sys_.path() / "udev"});
    }
    ~FakeDrives() { platform::set_volume_roots(platform::VolumeRoots{}); }

    std::filesystem::path backup() const { return drives_ / "backup"; }
    std::filesystem::path other_backup() const { return drives_ / "other-backup"; }
    std::filesystem::path stick() const { return drives_ / "stick"; }
    std::filesystem::path nas() const { return drives_ / "nas"; }
    std::filesystem::path ram() const { return drives_ / "ram"; }

    // The backup disk unplugged (`unplugged`), or mounted at other-backup instead.
    void set_table(bool backup_elsewhere, bool unplugged = false) const {
        std::string t = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                        "2 1 0:5 / /proc rw - proc proc rw\n";
        if (!unplugged)
            t += fmt::format("3 1 8:2 / {} rw - ext4 /dev/sda2 rw\n",
                             (backup_elsewhere ? other_backup() : backup()).string());
        t += fmt::format("4 1 8:17 / {} rw - vfat /dev/sdb1 rw\n", stick().string());
        t += fmt::format("5 1 0:50 / {} rw - nfs4 server:/photos rw\n", nas().string());
        t += fmt::format("6 1 0:51 / {} rw - tmpfs tmpfs rw\n", ram().string());
        sys_.set_mountinfo(t);
    }

  private:
    std::filesystem::path drives_;
    FakeSystem sys_;
};

// Keeps the last asset scope the commands handed to the page's host.
class ScopeHost final : public command::Host {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void set_asset_scope(std::vector<std::filesystem::path> folders) override {
        std::lock_guard lock(mutex_);
        scope_ = std::move(folders);
    }
    std::vector<std::filesystem::path> scope() const {
        std::lock_guard lock(mutex_);
        return scope_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> scope_;
};

// The dispatcher as the page reaches it, with every module's commands.
struct Commands {
    app::AppState state;
    command::MigrationNotice notice;
    ScopeHost host;
    command::CallContext ctx{state, notice, host};
    command::CommandTable table = [] {
        command::CommandTable t;
        app::register_all_commands(t);
        return t;
    }();
    app::Dispatcher dispatcher{table, ctx, 1};

    // A job a command started runs on after its test unless waited for: its last event would
    // reach the host of whichever test runs next in the process, and its acts a library being
    // removed.
    ~Commands() { (void)wait_gate_free(state); }

    // Runs just before every command: where a fixture looks at the library between the test's
    // own steps and the commands (support/library_consistency.h).
    std::function<void()> before_each_call;

    command::Answer call(const std::string& name, core::Json args = core::Json::object()) {
        if (before_each_call) before_each_call();
        std::promise<command::Answer> p;
        auto f = p.get_future();
        if (!dispatcher.dispatch(command::Invocation{name, std::move(args)}, [&](command::Answer a) { p.set_value(std::move(a)); }))
            return std::unexpected("not registered: " + name);
        return f.get();
    }
};

}  // namespace testing_support
