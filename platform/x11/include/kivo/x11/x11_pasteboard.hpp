// The desktop's clipboard as the X11 CLIPBOARD selection.
//
// Threads. A thread of its own, "kivo-x11-clipboard", owns an xcb connection
// and two unmapped windows: it answers other clients' requests for the
// content we wrote (TARGETS, TIMESTAMP, UTF8_STRING and
// text/plain;charset=utf-8, image/png, text/rtf and application/rtf,
// text/html; for files text/uri-list and x-special/gnome-copied-files; a
// type longer than 256 KiB in INCR pieces) and follows the owner
// of CLIPBOARD through XFixes. The Pasteboard calls may come from any thread;
// each hands its work to that thread and waits for it, bounded.
//
// Change count. +1 for every new owner of CLIPBOARD that XFixes reports
// other than ourselves (no owner included), +1 for every write(), counted
// before write() returns so that its own notification is not counted again,
// and +1 when a lost connection is made again. change_count() makes a round
// trip to the server first: a copy finished before the call is counted.
//
// Reads. While we own CLIPBOARD, our own copy of the last write. Otherwise
// each type is converted from the owner, every conversion (all its INCR
// pieces included) bounded by `conversion_timeout` and the whole read by four
// times that: a type that does not come in time, or that the owner refuses,
// is left out. A type longer than the read's limit is left out as soon as
// its length shows, and reported in `oversize_bytes`. Text is taken from
// UTF8_STRING, text/plain;charset=utf-8 or, as Latin-1, STRING; HTML in
// UTF-16 (with its byte order mark) becomes UTF-8. Files are read from
// text/uri-list or, when the owner refuses it, x-special/gnome-copied-files
// (at most 1 MiB; a list that does not come in time reads as no files).
//
// Errors. ClipboardError::unavailable "cannot connect to X display <name>:
// <why>", "X screen not found", "the X server has no XFIXES extension", "the
// X server refused the clipboard atoms", "the X server did not answer" and
// "X connection lost: <why>" (every later call tries to connect again).
// ClipboardError::system "could not take the CLIPBOARD selection", "the X11
// clipboard thread did not answer in time", "cannot start the X11 clipboard
// thread: <why>" and "eventfd: <why>".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/clipboard/pasteboard.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/threads.hpp"

namespace kivo::x11 {

class PasteboardWorker;

class X11Pasteboard final : public clipboard::Pasteboard {
 public:
  struct Options {
    // As DISPLAY takes it; empty: the environment's.
    std::string display_name;
    std::shared_ptr<const Clock> clock = Clock::system();
    // Bounds each conversion of one type from another owner.
    Clock::duration conversion_timeout = std::chrono::seconds(1);
  };

  // Connects at once when it can; without a display every call reports
  // unavailable until one appears.
  explicit X11Pasteboard(Options options);
  // Gives up the selection and ends the thread (leaving it behind after a
  // short wait when the server does not answer).
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  clipboard::ClipboardResult<std::uint64_t> change_count() override;
  clipboard::ClipboardResult<clipboard::PasteboardSnapshot> read(
      std::size_t max_type_bytes) override;
  // Takes the selection with the types present; an empty content writes
  // nothing (types_written 0).
  clipboard::ClipboardResult<clipboard::PasteboardWrite> write(
      clipboard::PasteboardContent content) override;
  clipboard::ClipboardResult<std::uint64_t> write_files(
      const std::vector<std::string>& absolute_paths) override;
  clipboard::ClipboardResult<std::vector<std::string>> read_files() override;

 private:
  template <class T>
  clipboard::ClipboardResult<T> call(
      std::function<clipboard::ClipboardResult<T>(PasteboardWorker&)> work);
  // The worker, connecting (again) when there is none or it has ended.
  clipboard::ClipboardResult<std::shared_ptr<PasteboardWorker>> running_worker();
  void stop_worker();

  Options options_;
  std::shared_ptr<std::atomic<std::uint64_t>> change_count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // One call at a time; guards worker_ and thread_.
  std::mutex call_mutex_;
  std::shared_ptr<PasteboardWorker> worker_;
  OwnedThread thread_;
  bool connected_before_ = false;
};

}  // namespace kivo::x11
