/*
 * Routes log events to one process-wide handler and to every live ScopedCapture. write builds an
 * Event on the stack, hands it under the registry lock to each capture, then to the installed
 * handler when that handler enables the level and target. The handler pointer is read with acquire
 * loads and no lock; install_handler publishes it with a release store and keeps its shared_ptr
 * for the life of the process, and uninstall_handler only clears the pointer. Field texts past
 * kMaxFieldTextBytes are cut on a UTF-8 character boundary and followed by their full size.
 */
#include "kivo/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kivo/core/debug_text.hpp"
#include "kivo/core/log_handler.hpp"

namespace kivo::log {
namespace {

// The installed handler is read on every log call without a lock. A handler
// that is replaced stays alive in `retired` for the rest of the process, so a
// call still holding the old pointer never sees it freed.
struct HandlerSlot {
  // Null until install_handler and again after uninstall_handler; at most one handler is installed
  // at a time.
  std::atomic<LogHandler*> installed{nullptr};
  std::mutex mutex;
  std::vector<std::shared_ptr<LogHandler>> retired;
};

HandlerSlot& handler_slot() {
  // Never destroyed: threads may log while static objects are torn down.
  static auto* slot = new HandlerSlot;
  return *slot;
}

struct CaptureRegistry {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<ScopedCapture*> captures;
};

CaptureRegistry& capture_registry() {
  static auto* registry = new CaptureRegistry;
  return *registry;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

namespace detail {

namespace {

// How many bytes of `text` to keep: at most kMaxFieldTextBytes, ending on a
// character boundary of UTF-8.
std::size_t kept_length(std::string_view text) {
  // Only called for texts longer than the bound, so text[length] exists. Bytes of the form
  // 10xxxxxx continue a character begun earlier, and stepping back over them drops that whole
  // character: a three-byte character at bound-1 to bound+1 leaves bound-1 bytes.
  std::size_t length = kMaxFieldTextBytes;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) --length;
  return length;
}

std::string length_note(std::size_t size) {
  return fmt::format("\u2026 ({} bytes)", size);
}

}  // namespace

std::string bounded(std::string text) {
  if (text.size() <= kMaxFieldTextBytes) return text;
  const std::size_t size = text.size();
  text.resize(kept_length(text));
  text += length_note(size);
  return text;
}

std::string quoted(std::string_view text) {
  // The length note follows the closing quote, outside the quoted text.
  if (text.size() <= kMaxFieldTextBytes) return debug_quoted(text);
  return debug_quoted(text.substr(0, kept_length(text))) + length_note(text.size());
}

}  // namespace detail

Field debug_field(std::string_view name, std::string_view value) {
  return Field(name, detail::quoted(value));
}

bool enabled(Level level, std::string_view target) {
  // While any capture is alive every level and target counts as enabled, so captures also see
  // events the handler's filter would drop.
  if (capture_registry().count.load(std::memory_order_relaxed) > 0) return true;
  const LogHandler* handler = handler_slot().installed.load(std::memory_order_acquire);
  return handler != nullptr && handler->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  CaptureRegistry& registry = capture_registry();
  if (registry.count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(registry.mutex);
    // Holding the registry lock here keeps a capture's destructor from completing while it
    // records.
    for (ScopedCapture* capture : registry.captures) capture->record(event);
  }
  LogHandler* handler = handler_slot().installed.load(std::memory_order_acquire);
  if (handler != nullptr && handler->enabled(level, target)) handler->handle(event);
}

Result<void> install_handler(std::shared_ptr<LogHandler> handler) {
  HandlerSlot& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed.load(std::memory_order_relaxed) != nullptr) {
    // A second install fails until the first handler has been uninstalled.
    return fail(KivoError::invalid_message("a global log handler has already been installed"));
  }
  slot.installed.store(handler.get(), std::memory_order_release);
  // Kept in retired even after uninstall, so a log call still holding the raw pointer never sees
  // it freed.
  slot.retired.push_back(std::move(handler));
  return ok();
}

void uninstall_handler(const LogHandler* handler) {
  HandlerSlot& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  // Only the handler currently installed is cleared; passing an older pointer leaves a newer
  // handler in place.
  if (slot.installed.load(std::memory_order_relaxed) == handler) {
    slot.installed.store(nullptr, std::memory_order_release);
  }
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const std::string& rendered : fields) {
    const std::string_view text(rendered);
    // Matches the rendered "name=value" form on the whole name, so field("id") does not match
    // "idx=3"; the first matching field wins.
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return std::string(text.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

ScopedCapture::ScopedCapture() {
  CaptureRegistry& registry = capture_registry();
  std::lock_guard lock(registry.mutex);
  registry.captures.push_back(this);
  registry.count.fetch_add(1, std::memory_order_relaxed);
}

ScopedCapture::~ScopedCapture() {
  CaptureRegistry& registry = capture_registry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.captures, this);
  registry.count.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void ScopedCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void ScopedCapture::record(const Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  captured.fields.reserve(event.fields.size());
  for (const Field& f : event.fields) {
    captured.fields.push_back(fmt::format("{}={}", f.name(), f.value()));
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

}  // namespace kivo::log
