// The memory an import scan's readers may hold at once, counted in bytes rather than in
// readers: a camera's 24 MP JPEG, a phone's HEIC and a small PNG cost very different amounts
// to decode, so a fixed number of readers either wastes the machine on small pictures or
// holds far too much on large ones.
//
// Each reader has a Share. Before it reads a file it asks for what that file will take
// (ask_for), after the read it keeps only what it still holds (the pixel buffer it reuses for
// the next picture, done_reading), and it gives everything back before it waits for work
// (give_back). A reader whose part does not fit lets go of its own kept memory first, then
// waits until the parts held fit, or until no other reader is reading: a picture larger than
// the whole budget is read alone, never refused. A waiting reader holds nothing, and every
// reader that reads finishes, so the wait always ends. Safe on any thread; one Share per thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace importplan {

class ReaderMemory {
  public:
    explicit ReaderMemory(std::size_t budget) : budget_(budget) {}
    ReaderMemory(const ReaderMemory&) = delete;
    ReaderMemory& operator=(const ReaderMemory&) = delete;

    std::size_t budget() const { return budget_; }
    // The bytes the shares hold now.
    std::size_t held() const;

    class Share {
      public:
        explicit Share(ReaderMemory& memory) : memory_(memory) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Holds `need` bytes for the file about to be read; `let_go` is called (on this
        // thread, with no lock held) before this share gives back what it kept in order to wait.
        void ask_for(std::size_t need, const std::function<void()>& let_go);
        // The read is over; the share goes on holding `keep` bytes (what the reader still has).
        void done_reading(std::size_t keep);
        // Holds nothing any more; the caller has let go of what it kept.
        void give_back();
        std::size_t holds() const { return mine_; }

      private:
        ReaderMemory& memory_;
        std::size_t mine_ = 0;
        bool reading_ = false;
    };

  private:
    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t reading_ = 0;
};

}  // namespace importplan
