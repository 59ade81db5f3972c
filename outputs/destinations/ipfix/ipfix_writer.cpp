#include "outputs/destinations/ipfix/ipfix_writer.h"

#include "outputs/destinations/destination.h"

#include <poll.h>
#include <time.h>

#include <algorithm>

namespace voreld::ipfix {

namespace {

// A TCP collector that is away is tried again after these, doubling.
constexpr int kFirstBackoffMs = 250;
constexpr int kLastBackoffMs = 10000;
// A UDP fault has passed once sends have gone through for this long.
constexpr time_t kUdpQuietS = 2;

time_t monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

uint32_t export_time() {
    return static_cast<uint32_t>(::time(nullptr));
}

// Sleeps up to ms, or until the stop's deadline; false once it passed.
bool pause_ms(int ms) {
    const int wait = std::min(ms, stop_wait_ms());
    if (wait > 0) ::poll(nullptr, 0, wait);
    return !stop_deadline_passed();
}

} // namespace

Writer::Writer(WriterConfig config)
    : config_(std::move(config)), transport_(config_.target),
      builder_(std::make_unique<MessageBuilder>(limit())) {
    // No message holds more records than the smallest record fits.
    size_t smallest = kMaxMessage;
    for (uint32_t s = 0; s < kShapes; ++s)
        smallest = std::min(smallest, record_bytes(s));
    pending_room_ = builder_->limit() / smallest + 1;
    pending_ = std::make_unique<Flow[]>(pending_room_);
    builder_->begin();
}

// Over TCP a message keeps room for every template, which a new
// connection needs ahead of its records.
size_t Writer::limit() const {
    return config_.target.tcp ? kMaxMessage - all_templates_bytes()
                              : std::min(config_.udp_limit, kMaxUdpMessage);
}

bool Writer::open(std::string &why) {
    refreshed_at_ = monotonic_seconds();
    if (transport_.open(why)) return true;
    if (!config_.target.tcp || !transport_.resolved()) return false;
    tell(why);
    return true;
}

void Writer::tell(const std::string &why) {
    faulty_ = true;
    faulted_at_ = monotonic_seconds();
    if (fault_ != nullptr) fault_(fault_context_, why, false);
}

void Writer::passed(const char *what) {
    if (!faulty_) return;
    // A UDP socket refuses every other message to a port with no listener
    // (each ICMP error fails the next send): over so, not yet.
    if (!config_.target.tcp && monotonic_seconds() - faulted_at_ < kUdpQuietS) return;
    faulty_ = false;
    if (fault_ != nullptr) fault_(fault_context_, what, true);
}

void Writer::refresh_templates() {
    if (config_.target.tcp) return;
    const time_t now = monotonic_seconds();
    if (now - refreshed_at_ < static_cast<time_t>(config_.template_s)) return;
    refreshed_at_ = now;
    announced_.reset();
}

// Into the open message, with its template when the collector lacks it.
bool Writer::add(const Flow &flow) {
    const uint32_t shape = flow.shape % kShapes;
    if (!announced_[shape]) {
        if (!builder_->add_template(shape)) return false;
        announced_[shape] = true;
        if (!builder_->add_record(flow)) {
            // A template with no record behind it is still a template.
            return false;
        }
        return true;
    }
    return builder_->add_record(flow);
}

void Writer::write(const Flow &flow) {
    if (pending_count_ == 0) refresh_templates();
    if (pending_count_ < pending_room_ && add(flow)) {
        pending_[pending_count_++] = flow;
        return;
    }
    send_message();
    refresh_templates();
    add(flow); // an empty message takes any one record
    pending_[pending_count_++] = flow;
}

void Writer::flush() {
    if (!builder_->empty()) send_message();
}

void Writer::close() {
    flush();
    transport_.close();
}

bool Writer::reconnect() {
    int backoff = kFirstBackoffMs;
    for (;;) {
        std::string why;
        if (transport_.connect(why)) return true;
        tell(why);
        if (!pause_ms(backoff)) return false;
        backoff = std::min(backoff * 2, kLastBackoffMs);
    }
}

void Writer::send_message() {
    for (;;) {
        if (config_.target.tcp && !transport_.connected()) {
            if (!reconnect()) break;
            // A new session: its templates first, its sequence from 0;
            // the message is built again so.
            announced_.reset();
            sequence_ = 0;
            builder_->begin();
            builder_->set_limit(kMaxMessage);
            for (size_t i = 0; i < pending_count_; ++i)
                add(pending_[i]);
            builder_->set_limit(limit());
        }
        builder_->finish(export_time(), sequence_, config_.domain);
        std::string why;
        const Transport::Sent s = transport_.send(builder_->data(), builder_->size(), why);
        if (s == Transport::Sent::Ok) {
            sequence_ += builder_->records();
            sent_.fetch_add(builder_->records(), std::memory_order_relaxed);
            messages_.fetch_add(1, std::memory_order_relaxed);
            bytes_.fetch_add(builder_->size(), std::memory_order_relaxed);
            passed(config_.target.tcp ? "connected again; templates sent again"
                                      : "the collector's socket takes messages again");
            pending_count_ = 0;
            builder_->begin();
            return;
        }
        tell(why);
        if (s == Transport::Sent::Refused) {
            // The templates in it are lost with it: sent again in the next.
            announced_.reset();
            break;
        }
        if (stop_deadline_passed()) break;
    }
    lost_.fetch_add(pending_count_, std::memory_order_relaxed);
    pending_count_ = 0;
    builder_->begin();
}

} // namespace voreld::ipfix
