#include "quibex_core/state/audit_text.hpp"

#include "quibex_core/json/codec.hpp"

namespace quibex_core::state {

bool AuditLogText::matches(const std::vector<audit::AuditLogEntry>& log) const {
    if (log.size() != items_.size()) return false;
    if (log.empty()) return true;
    return log.front().timestamp_unix_ms == items_.front().timestamp &&
           log.back().timestamp_unix_ms == items_.back().timestamp && log.back().message == last_message_;
}

void AuditLogText::reset(const std::vector<audit::AuditLogEntry>& log) {
    buf_ = "[]";
    head_ = 0;
    items_.clear();
    bad_ = 0;
    last_message_.clear();
    for (const auto& e : log) push_back(e);
}

void AuditLogText::push_back(const audit::AuditLogEntry& entry) {
    Item item;
    item.timestamp = entry.timestamp_unix_ms;
    std::string one;
    try {
        one = json::to_json(entry);
    } catch (const std::exception&) {
        item.bad = true;
    }
    buf_.pop_back();  // the closing bracket
    if (!items_.empty()) buf_.push_back(',');
    item.offset = buf_.size();
    buf_ += one;
    buf_.push_back(']');
    if (item.bad) ++bad_;
    last_message_ = entry.message;
    items_.push_back(item);
}

void AuditLogText::drop_front(std::size_t count) {
    if (count == 0) return;
    if (count >= items_.size()) {
        reset({});
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (items_.front().bad) --bad_;
        items_.pop_front();
    }
    // The separator before the new first entry becomes the opening bracket.
    head_ = items_.front().offset - 1;
    buf_[head_] = '[';
    // Dead bytes are reclaimed once they outweigh the live text, so each byte is moved a
    // bounded number of times however long the show runs.
    if (head_ > 4096 && head_ > buf_.size() / 2) {
        buf_.erase(0, head_);
        for (auto& it : items_) it.offset -= head_;
        head_ = 0;
    }
}

std::string_view AuditLogText::text() const {
    if (bad_ > 0) return "[]";
    return std::string_view(buf_).substr(head_);
}

}  // namespace quibex_core::state
