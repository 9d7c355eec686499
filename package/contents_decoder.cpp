#include "package/contents_decoder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "package/allocated_buffer.h"
#include "package/lzma_raw.h"
#include "package/segment_decoder.h"
#include "quelno/platform/file_stream.h"
#include "quelno/platform/worker_thread.h"

namespace brennamor::package {

namespace {

// Where the decoding loop puts its events and takes its output blocks.
class event_sink {
public:
    virtual std::uint8_t* next_block() = 0;          // null: stop
    virtual bool emit(const contents_event& event) = 0;  // false: stop

protected:
    ~event_sink() = default;
};

// The decoding loop itself, the same whether its events are delivered inline or queued.
void produce(lzma2_decoder& decoder, std::FILE* file, std::uint64_t offset, std::uint64_t end, std::uint8_t* input,
             event_sink& sink) {
    lzma_stream& stream = decoder.stream();
    std::uint8_t* block = sink.next_block();
    if (block == nullptr)
        return;
    stream.next_out = block;
    stream.avail_out = contents_block_size;
    for (;;) {
        if (stream.avail_in == 0 && offset < end) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(contents_block_size, end - offset));
            const std::size_t got = std::fread(input, 1, wanted, file);
            offset += got;
            if (got != wanted) {
                sink.emit({contents_event::input_failed, offset, nullptr, 0});
                return;
            }
            if (!sink.emit({contents_event::input_read, offset, nullptr, 0}))
                return;
            stream.next_in = input;
            stream.avail_in = got;
        }
        const bool input_ends = offset == end;
        const std::size_t in_before = stream.avail_in;
        const std::size_t out_before = stream.avail_out;
        const lzma_ret result = decoder.step(input_ends);
        const bool progressed = stream.avail_in != in_before || stream.avail_out != out_before;
        const std::size_t produced = contents_block_size - stream.avail_out;
        if (produced != 0 && (stream.avail_out == 0 || result != LZMA_OK || !progressed)) {
            if (!sink.emit({contents_event::output, offset, block, produced}))
                return;
            block = sink.next_block();
            if (block == nullptr)
                return;
            stream.next_out = block;
            stream.avail_out = contents_block_size;
        }
        // The end mark ends the contents; what follows it up to the files header is ignored.
        if (result == LZMA_STREAM_END) {
            sink.emit({contents_event::stream_end, offset, nullptr, 0});
            return;
        }
        if (result != LZMA_OK || (!progressed && input_ends)) {
            sink.emit({contents_event::data_error, offset, nullptr, 0});
            return;
        }
    }
}

// Without a second thread: one block, events straight to the consumer.
class inline_sink final : public event_sink {
public:
    inline_sink(std::uint8_t* block, contents_consumer& consumer) : m_block(block), m_consumer(consumer) {}
    std::uint8_t* next_block() override { return m_block; }
    bool emit(const contents_event& event) override { return m_consumer.on_contents_event(event); }

private:
    std::uint8_t* m_block;
    contents_consumer& m_consumer;
};

// Between the decoding thread and the caller: a bounded queue of events and a
// pool of output blocks that the consumer hands back once it is done with them.
class queued_sink final : public event_sink {
public:
    // 8 MiB of decoded blocks: enough to keep decoding while the consumer
    // filters and writes a large executable in one go.
    static constexpr std::size_t block_count = 128;
    static constexpr std::size_t event_capacity = 512;

    explicit queued_sink(std::uint8_t* blocks) {
        for (std::size_t i = 0; i < block_count; ++i)
            m_free[i] = blocks + i * contents_block_size;
        m_free_count = block_count;
    }

    std::uint8_t* next_block() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        wait_as_producer(lock, [&] { return m_stop || m_free_count != 0; });
        return m_stop ? nullptr : m_free[--m_free_count];
    }

    bool emit(const contents_event& event) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        wait_as_producer(lock, [&] { return m_stop || m_count != event_capacity; });
        if (m_stop)
            return false;
        m_events[(m_first + m_count) % event_capacity] = event;
        ++m_count;
        wake_consumer();
        return true;
    }

    // Caller's side.
    contents_event pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        wait_as_consumer(lock, [&] { return m_count != 0; });
        const contents_event event = m_events[m_first];
        m_first = (m_first + 1) % event_capacity;
        --m_count;
        wake_producer();
        return event;
    }

    void release(const std::uint8_t* block) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free[m_free_count++] = const_cast<std::uint8_t*>(block);
        wake_producer();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_producer_changed.notify_all();
    }

    void mark_finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
        m_consumer_changed.notify_all();
    }

    // True once the producer has returned and every event it queued is taken.
    bool drained() {
        std::unique_lock<std::mutex> lock(m_mutex);
        wait_as_consumer(lock, [&] { return m_finished || m_count != 0; });
        return m_finished && m_count == 0;
    }

private:
    // Each side is woken only when it sleeps: a wake-up is a system call.
    template <typename Ready>
    static void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, bool& sleeps, Ready ready) {
        while (!ready()) {
            sleeps = true;
            changed.wait(lock);
            sleeps = false;
        }
    }
    template <typename Ready>
    void wait_as_producer(std::unique_lock<std::mutex>& lock, Ready ready) {
        wait(lock, m_producer_changed, m_producer_sleeps, ready);
    }
    template <typename Ready>
    void wait_as_consumer(std::unique_lock<std::mutex>& lock, Ready ready) {
        wait(lock, m_consumer_changed, m_consumer_sleeps, ready);
    }
    void wake_producer() {
        if (m_producer_sleeps)
            m_producer_changed.notify_one();
    }
    void wake_consumer() {
        if (m_consumer_sleeps)
            m_consumer_changed.notify_one();
    }

    std::mutex m_mutex;
    std::condition_variable m_producer_changed;
    std::condition_variable m_consumer_changed;
    bool m_producer_sleeps = false;
    bool m_consumer_sleeps = false;
    contents_event m_events[event_capacity];
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    std::uint8_t* m_free[block_count] = {};
    std::size_t m_free_count = 0;
    bool m_stop = false;
    bool m_finished = false;
};

struct producer_arguments {
    lzma2_decoder* decoder;
    std::FILE* file;
    std::uint64_t offset;
    std::uint64_t end;
    std::uint8_t* input;
    queued_sink* sink;
};

void run_producer(void* context) {
    auto* arguments = static_cast<producer_arguments*>(context);
    produce(*arguments->decoder, arguments->file, arguments->offset, arguments->end, arguments->input, *arguments->sink);
    arguments->sink->mark_finished();
}

bool is_terminal(contents_event::kind_enum kind) {
    return kind == contents_event::input_failed || kind == contents_event::stream_end ||
           kind == contents_event::data_error;
}

// One pass over the stream, the decoder on a thread of its own.
decode_start decode_in_one_pass(std::FILE* file, std::uint64_t start, std::uint64_t end, contents_consumer& consumer) {
    lzma2_decoder decoder;
    allocated_buffer input;
    allocated_buffer blocks;
    if (!input.allocate(contents_block_size) || !blocks.allocate(contents_block_size * queued_sink::block_count) ||
        !decoder.start(contents_dictionary_property))
        return decode_start::no_memory;

    queued_sink queue(blocks.data());
    producer_arguments arguments{&decoder, file, start, end, input.data(), &queue};
    quelno::platform::worker_thread producer;
    if (!producer.start(run_producer, &arguments)) {
        // No thread to be had: decode inline, with the same events.
        inline_sink direct(blocks.data(), consumer);
        produce(decoder, file, start, end, input.data(), direct);
        return decode_start::one_pass;
    }
    while (!queue.drained()) {
        const contents_event event = queue.pop();
        const bool go_on = consumer.on_contents_event(event);
        if (event.kind == contents_event::output)
            queue.release(event.data);
        if (!go_on || is_terminal(event.kind)) {
            queue.stop();
            break;
        }
    }
    producer.join();
    return decode_start::one_pass;
}

}  // namespace

unsigned default_contents_workers() noexcept { return quelno::platform::usable_processors(); }

decode_start decode_contents(std::FILE* file, std::uint64_t start, std::uint64_t end, contents_consumer& consumer,
                             unsigned workers) {
    const segmented_decoding segmented = decode_segments(::fileno(file), start, end, consumer, workers);
    switch (segmented.kind) {
    case segmented_decoding::not_segmented:
        return decode_in_one_pass(file, start, end, consumer);
    case segmented_decoding::finished:
        return decode_start::segments;
    case segmented_decoding::resume:
        break;
    }
    // From a dictionary reset on, one pass decodes as it would have from the
    // start, and meets the damage where the whole pass would have.
    if (!quelno::platform::seek_stream(file, segmented.resume_offset)) {
        consumer.on_contents_event({contents_event::input_failed, segmented.resume_offset, nullptr, 0});
        return decode_start::segments;
    }
    if (decode_in_one_pass(file, segmented.resume_offset, end, consumer) == decode_start::no_memory)
        consumer.on_contents_event({contents_event::data_error, segmented.resume_offset, nullptr, 0});
    return decode_start::segments;
}

}  // namespace brennamor::package
