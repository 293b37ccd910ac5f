// Stable file capture. One attempt is one sequential read pass; the bytes it reads go through these stages:
//   read         the calling thread: the cancel check before every chunk, the reads, the growth check
//   file hash    SHA-256 of the whole file
//   chunks       per chunk: SHA-256 and content id
//   sealer       encrypted captures only: per chunk, AES-256-GCM into the cipher buffer
//   cache writer appends the plain bytes (or the encrypted chunks) to the cache
// The stages share one plain buffer of one chunk and, when encrypting, one cipher buffer of one encrypted chunk.
// Both are rings that the stages walk through in pieces of at most PIECE bytes: a stage may use a byte once the
// stage before it has published it, and the producer may overwrite it once every consumer has passed it. As every
// chunk but the last is full, chunk k always starts at the beginning of both rings.
// For a file of at least THREADED_MIN_BYTES the consumer stages run on worker threads that live as long as the
// capture (a condition-variable handshake, no thread per chunk), so that the read, the two digests, encryption
// and the cache writes overlap; smaller files run the same stages one after the other on the calling thread.
// Either way the results are the same, and so are the checks, messages and their order.
#include "core/capture/capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "util/hashing.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

// Pieces small enough to keep the stages close behind one another, large enough to keep the handshakes rare.
constexpr std::size_t PIECE = 512 * 1024;
constexpr std::uint64_t THREADED_MIN_BYTES = 1024 * 1024;

// A buffer whose byte `aligned_at` begins a memory page. A fresh allocation of chunk size lands 16 bytes past a
// page, where the kernel's copies into and out of it, the digests and the cipher measured markedly slower.
class PageAlignedBuffer {
public:
    static constexpr std::size_t PAGE = 4096;

    explicit PageAlignedBuffer(std::size_t size, std::size_t aligned_at = 0)
        : _base(static_cast<unsigned char*>(::operator new (size + PAGE, std::align_val_t{PAGE}))),
          _data(_base + (PAGE - aligned_at % PAGE) % PAGE) {}
    ~PageAlignedBuffer() { ::operator delete (_base, std::align_val_t{PAGE}); }
    PageAlignedBuffer(const PageAlignedBuffer&) = delete;
    PageAlignedBuffer& operator=(const PageAlignedBuffer&) = delete;

    unsigned char* get() const { return _data; }

private:
    unsigned char* _base;
    unsigned char* _data;
};

// Buffers of finished captures, kept by the thread that ran them for its next capture: a fresh chunk-sized
// buffer per file costs a mapping, its page faults and an unmapping, for small files more than the capture.
class SpareBuffers {
public:
    std::unique_ptr<PageAlignedBuffer> take(std::size_t size, std::size_t aligned_at) {
        for (auto& spare : _spares) {
            if (spare.buffer && spare.size == size && spare.aligned_at == aligned_at) return std::move(spare.buffer);
        }
        return std::make_unique<PageAlignedBuffer>(size, aligned_at);
    }
    void give(std::unique_ptr<PageAlignedBuffer> buffer, std::size_t size, std::size_t aligned_at) {
        if (!buffer) return;
        for (auto& spare : _spares) {
            if (!spare.buffer) {
                spare = {std::move(buffer), size, aligned_at};
                return;
            }
        }
    }

private:
    struct Spare {
        std::unique_ptr<PageAlignedBuffer> buffer;
        std::size_t size = 0;
        std::size_t aligned_at = 0;
    };
    std::array<Spare, 2> _spares;  // the plain and the cipher buffer of one capture
};

SpareBuffers& spare_buffers() { return platform::thread_cache<SpareBuffers>(); }

struct ChunkRecord {
    std::string content_id;
    std::uint64_t size = 0;
};

struct PassResult {
    Sha256Digest file_digest{};
    std::vector<ChunkRecord> chunks;
    std::uint64_t bytes = 0;
};

// The read pass of one attempt, and the workers that serve it.
class CapturePipeline {
public:
    // `cache` null: the bytes are only hashed, kept nowhere; `identify` false: no chunk ids (whole-file captures).
    CapturePipeline(std::size_t chunk_size, const std::optional<ChunkKey>& key, CaptureSink* cache,
                    bool identify = true)
        : _chunk(chunk_size),
          _encrypting(key.has_value()),
          _identifying(identify),
          _cipher_ring(chunk_size + CHUNK_OVERHEAD),
          _key(key),
          _cache(cache),
          _plain(spare_buffers().take(chunk_size, 0)) {
        _stages = {Stage::file_hash};
        if (_identifying) _stages.push_back(Stage::chunks);
        if (_cache) _stages.push_back(Stage::cache_writer);
        if (_encrypting) {
            _stages = {Stage::file_hash, Stage::chunks, Stage::sealer, Stage::cache_writer};
            // The ciphertext after each chunk's header starts a page.
            _sealed_buffer = spare_buffers().take(_cipher_ring, CHUNK_HEADER_BYTES);
            _cipher = std::make_unique<ChunkCipher>(*key);
        }
    }

    ~CapturePipeline() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        for (auto& worker : _workers) worker.join();
        // The workers are gone, so nothing touches the buffers any more.
        spare_buffers().give(std::move(_plain), _chunk, 0);
        spare_buffers().give(std::move(_sealed_buffer), _cipher_ring, CHUNK_HEADER_BYTES);
    }

    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // Reads `file` to its end. `expected` is the size of the before fingerprint: more bytes than that fail the
    // attempt with FILE_GREW_MESSAGE. The cache must be empty.
    PassResult run(platform::InputFile& file, std::uint64_t expected, const std::function<void()>& cancel);

private:
    enum class Stage { file_hash, chunks, sealer, cache_writer };

    struct Work {
        enum Kind { none, hash, identify, seal_begin, seal_update, seal_finish, write, finish } kind = none;
        const unsigned char* in = nullptr;
        unsigned char* out = nullptr;
        std::size_t size = 0;
    };

    // Ends the attempt's work on every way out of `run`: the workers stop and are idle again afterwards.
    class AttemptScope {
    public:
        explicit AttemptScope(CapturePipeline& pipeline) : _pipeline(pipeline) {}
        ~AttemptScope() { _pipeline.end_attempt(); }
        AttemptScope(const AttemptScope&) = delete;
        AttemptScope& operator=(const AttemptScope&) = delete;

    private:
        CapturePipeline& _pipeline;
    };

    void begin_attempt(bool threaded);
    void end_attempt();
    void worker(Stage stage);

    // Under the lock: the next piece of work a stage can do now, or none.
    Work plan(Stage stage);
    Work plan_file_hash();
    Work plan_chunks();
    Work plan_sealer();
    Work plan_cache_writer();
    // Outside the lock: the work itself, touching only the stage's own state and the bytes it was given.
    void execute(Stage stage, const Work& work);
    // Under the lock: publishes what the work did.
    void commit(Stage stage, const Work& work);

    // Single-threaded attempts: every stage does all it can, until none can go on.
    void drain();
    // The place for the next `size` plain bytes, once every consumer has passed the bytes it overwrites.
    unsigned char* wait_for_room(std::size_t size);
    void publish_read(std::size_t size, bool end_of_file);
    void wait_until_done();

    // How far every consumer of the plain ring has come.
    std::uint64_t plain_released() const {
        std::uint64_t released = _hashed;
        if (_identifying) released = std::min(released, _identified);
        if (_encrypting) released = std::min(released, _sealed_plain);
        if (!_encrypting && _cache) released = std::min(released, _written);
        return released;
    }
    bool all_done() const { return _hash_done && _chunks_done && _seal_done && _write_done; }

    const std::size_t _chunk;
    const bool _encrypting;
    const bool _identifying;
    const std::size_t _cipher_ring;
    const std::optional<ChunkKey>& _key;
    CaptureSink* _cache;
    std::vector<Stage> _stages;
    std::unique_ptr<PageAlignedBuffer> _plain;
    std::unique_ptr<PageAlignedBuffer> _sealed_buffer;
    std::unique_ptr<ChunkCipher> _cipher;

    // State of one stage, used only by the thread that runs it (the file digest is read once the stage finished).
    Sha256 _file_sha;
    Sha256 _chunk_sha;
    Sha256Digest _file_digest{};
    std::string _identified_id;
    std::string _sealing_id;

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::thread> _workers;
    bool _threaded = false;
    bool _stop = false;
    bool _abort = false;
    std::uint64_t _generation = 0;
    std::size_t _idle = 0;  // workers that have left the current attempt
    std::exception_ptr _error;

    // Progress of the attempt, in bytes of the plain stream (or of the cipher stream where said).
    std::uint64_t _read = 0;
    bool _end_of_file = false;
    std::uint64_t _hashed = 0;
    bool _hash_done = false;
    std::uint64_t _identified = 0;
    std::uint64_t _chunk_index = 0;  // the chunk that the chunk stage works on
    std::vector<ChunkRecord> _records;
    bool _chunks_done = false;
    std::uint64_t _seal_index = 0;  // the chunk that the sealer works on
    std::uint64_t _sealed_plain = 0;
    std::uint64_t _sealed = 0;  // cipher stream
    bool _seal_done = false;
    std::uint64_t _written = 0;  // the cache's stream: plain, or cipher when encrypting
    bool _write_done = false;
};

void CapturePipeline::begin_attempt(bool threaded) {
    std::unique_lock lock(_mutex);
    _read = _hashed = _identified = _chunk_index = _seal_index = _sealed_plain = _sealed = _written = 0;
    _end_of_file = _hash_done = _chunks_done = _write_done = false;
    // Without encryption there is nothing to seal.
    _seal_done = !_encrypting;
    _chunks_done = !_identifying;
    _write_done = _cache == nullptr;
    _records.clear();
    _file_sha.reset();
    _chunk_sha.reset();
    _abort = false;
    _error = nullptr;
    _idle = 0;
    _threaded = threaded;
    if (!threaded) return;
    if (_workers.empty()) {
        for (const Stage stage : _stages) _workers.emplace_back([this, stage] { worker(stage); });
    }
    ++_generation;
    lock.unlock();
    _changed.notify_all();
}

void CapturePipeline::end_attempt() {
    std::unique_lock lock(_mutex);
    if (!_threaded) return;
    _abort = true;
    _changed.notify_all();
    _changed.wait(lock, [&] { return _idle == _workers.size(); });
    _threaded = false;
}

void CapturePipeline::worker(Stage stage) {
    std::uint64_t seen = 0;
    std::unique_lock lock(_mutex);
    for (;;) {
        _changed.wait(lock, [&] { return _stop || _generation != seen; });
        if (_stop) return;
        seen = _generation;
        try {
            for (;;) {
                Work work;
                _changed.wait(lock, [&] { return _abort || (work = plan(stage)).kind != Work::none; });
                if (_abort) break;
                lock.unlock();
                execute(stage, work);
                lock.lock();
                commit(stage, work);
                _changed.notify_all();
                if (work.kind == Work::finish) break;
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            if (!_error) _error = std::current_exception();
            _abort = true;
        }
        ++_idle;
        _changed.notify_all();
    }
}

CapturePipeline::Work CapturePipeline::plan(Stage stage) {
    switch (stage) {
        case Stage::file_hash:
            return plan_file_hash();
        case Stage::chunks:
            return plan_chunks();
        case Stage::sealer:
            return plan_sealer();
        case Stage::cache_writer:
            return plan_cache_writer();
    }
    return {};
}

CapturePipeline::Work CapturePipeline::plan_file_hash() {
    if (_hashed < _read) {
        const std::size_t offset = _hashed % _chunk;
        const std::size_t size = std::min<std::uint64_t>({_read - _hashed, _chunk - offset, PIECE});
        return {Work::hash, _plain->get() + offset, nullptr, size};
    }
    if (_end_of_file && !_hash_done) return {Work::finish};
    return {};
}

CapturePipeline::Work CapturePipeline::plan_chunks() {
    if (_chunks_done) return {};
    const std::uint64_t start = _chunk_index * _chunk;
    // After a last chunk that is not full, the next one would start beyond the end.
    if (_end_of_file && _read <= start) return {Work::finish};
    const std::uint64_t end = _end_of_file ? std::min<std::uint64_t>(start + _chunk, _read) : start + _chunk;
    const std::uint64_t available = std::min(_read, end);
    if (_identified < available) {
        const std::size_t size = std::min<std::uint64_t>(available - _identified, PIECE);
        return {Work::hash, _plain->get() + (_identified - start), nullptr, size};
    }
    if (_identified == end) return {Work::identify, nullptr, nullptr, static_cast<std::size_t>(end - start)};
    return {};
}

CapturePipeline::Work CapturePipeline::plan_sealer() {
    if (_seal_done) return {};
    if (_seal_index == _records.size()) return _chunks_done ? Work{Work::finish} : Work{};
    // Chunk k starts at k times the encrypted chunk size in the cipher stream. A cipher byte may be written once
    // the cache writer has passed the byte one ring length before it.
    const std::uint64_t size = _records[_seal_index].size;
    const std::uint64_t start = _seal_index * _chunk;
    const std::uint64_t cipher_start = _seal_index * _cipher_ring;
    const std::uint64_t writable = _written + _cipher_ring;
    if (_sealed == cipher_start) {
        if (writable < cipher_start + CHUNK_HEADER_BYTES) return {};
        // Copied under the lock: the chunk stage may be adding records meanwhile.
        _sealing_id = _records[_seal_index].content_id;
        return {Work::seal_begin, nullptr, _sealed_buffer->get()};
    }
    const std::uint64_t done = _sealed_plain - start;
    if (done < size) {
        const std::size_t piece = std::min<std::uint64_t>(size - done, PIECE);
        if (writable < cipher_start + CHUNK_HEADER_BYTES + done + piece) return {};
        return {Work::seal_update, _plain->get() + done, _sealed_buffer->get() + CHUNK_HEADER_BYTES + done, piece};
    }
    if (writable < cipher_start + CHUNK_HEADER_BYTES + size + CHUNK_TAG_BYTES) return {};
    return {Work::seal_finish, nullptr, _sealed_buffer->get() + CHUNK_HEADER_BYTES + size};
}

CapturePipeline::Work CapturePipeline::plan_cache_writer() {
    const unsigned char* ring = _encrypting ? _sealed_buffer->get() : _plain->get();
    const std::uint64_t ring_size = _encrypting ? _cipher_ring : _chunk;
    const std::uint64_t available = _encrypting ? _sealed : _read;
    if (_written < available) {
        const std::size_t offset = _written % ring_size;
        const std::size_t size = std::min<std::uint64_t>({available - _written, ring_size - offset, PIECE});
        return {Work::write, ring + offset, nullptr, size};
    }
    const bool source_done = _encrypting ? _seal_done : _end_of_file;
    if (source_done && !_write_done) return {Work::finish};
    return {};
}

void CapturePipeline::execute(Stage stage, const Work& work) {
    switch (work.kind) {
        case Work::hash:
            (stage == Stage::file_hash ? _file_sha : _chunk_sha).update(work.in, work.size);
            break;
        case Work::identify:
            _identified_id = content_id(_chunk_sha.final(), _key);
            break;
        case Work::seal_begin:
            _cipher->begin(_sealing_id, work.out);
            break;
        case Work::seal_update:
            _cipher->update(work.in, work.size, work.out);
            break;
        case Work::seal_finish:
            _cipher->finish(work.out);
            break;
        case Work::write:
            _cache->write(work.in, work.size);
            break;
        case Work::finish:
            if (stage == Stage::file_hash) _file_digest = _file_sha.final();
            break;
        case Work::none:
            break;
    }
}

void CapturePipeline::commit(Stage stage, const Work& work) {
    switch (work.kind) {
        case Work::hash:
            (stage == Stage::file_hash ? _hashed : _identified) += work.size;
            break;
        case Work::identify:
            _records.push_back({std::move(_identified_id), work.size});
            ++_chunk_index;
            break;
        case Work::seal_begin:
            _sealed += CHUNK_HEADER_BYTES;
            break;
        case Work::seal_update:
            _sealed_plain += work.size;
            _sealed += work.size;
            break;
        case Work::seal_finish:
            _sealed += CHUNK_TAG_BYTES;
            ++_seal_index;
            break;
        case Work::write:
            _written += work.size;
            break;
        case Work::finish:
            switch (stage) {
                case Stage::file_hash:
                    _hash_done = true;
                    break;
                case Stage::chunks:
                    _chunks_done = true;
                    break;
                case Stage::sealer:
                    _seal_done = true;
                    break;
                case Stage::cache_writer:
                    _write_done = true;
                    break;
            }
            break;
        case Work::none:
            break;
    }
}

void CapturePipeline::drain() {
    for (bool progress = true; progress;) {
        progress = false;
        for (const Stage stage : _stages) {
            for (;;) {
                Work work;
                {
                    std::lock_guard lock(_mutex);
                    work = plan(stage);
                }
                if (work.kind == Work::none) break;
                execute(stage, work);
                std::lock_guard lock(_mutex);
                commit(stage, work);
                progress = true;
            }
        }
    }
}

unsigned char* CapturePipeline::wait_for_room(std::size_t size) {
    std::unique_lock lock(_mutex);
    const auto room = [&] { return plain_released() + _chunk >= _read + size; };
    if (_threaded) {
        _changed.wait(lock, [&] { return _abort || room(); });
        // Only a worker aborts an attempt while this thread waits, and it leaves its error behind.
        if (_abort) std::rethrow_exception(_error);
    } else if (!room()) {
        throw std::logic_error("The capture stages fell behind the read.");
    }
    return _plain->get() + _read % _chunk;
}

void CapturePipeline::publish_read(std::size_t size, bool end_of_file) {
    {
        std::lock_guard lock(_mutex);
        _read += size;
        _end_of_file = end_of_file;
    }
    if (_threaded)
        _changed.notify_all();
    else
        drain();
}

void CapturePipeline::wait_until_done() {
    std::unique_lock lock(_mutex);
    if (_threaded) {
        _changed.wait(lock, [&] { return _abort || all_done(); });
        if (_error) std::rethrow_exception(_error);
    }
    if (!all_done()) throw std::logic_error("The capture stages did not finish.");
}

PassResult CapturePipeline::run(platform::InputFile& file, std::uint64_t expected,
                                const std::function<void()>& cancel) {
    begin_attempt(expected >= THREADED_MIN_BYTES);
    AttemptScope scope(*this);
    // `_read` changes only on this thread, so it is read here without the lock.
    for (bool end_of_file = false; !end_of_file;) {
        if (cancel) cancel();
        std::size_t in_chunk = 0;
        while (in_chunk < _chunk) {
            const std::size_t want = std::min(PIECE, _chunk - in_chunk);
            unsigned char* at = wait_for_room(want);
            const std::size_t got = source_call([&] { return file.read(at, want); });
            if (got == 0) {
                end_of_file = true;
                break;
            }
            publish_read(got, false);
            in_chunk += got;
        }
        if (in_chunk > 0 && _read > expected) throw SourceReadError(FILE_GREW_MESSAGE, true);
    }
    publish_read(0, true);
    wait_until_done();
    std::lock_guard lock(_mutex);
    return {_file_digest, _records, _read};
}

ordered_json build_manifest(const std::string& relative, const PassResult& pass, std::int64_t modified_ns,
                            bool encrypted, const std::optional<std::string>& salt) {
    const auto modified = std::chrono::floor<std::chrono::microseconds>(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(modified_ns)));
    ordered_json chunks = ordered_json::array();
    for (std::size_t index = 0; index < pass.chunks.size(); ++index) {
        ordered_json entry;
        entry["content_id"] = pass.chunks[index].content_id;
        entry["index"] = index;
        entry["size"] = pass.chunks[index].size;
        if (salt) entry["salt"] = *salt;
        chunks.push_back(std::move(entry));
    }
    ordered_json manifest;
    manifest["relative_path"] = relative;
    manifest["size_bytes"] = pass.bytes;
    manifest["modified_at"] = iso_utc(modified);
    manifest["file_hash"] = to_hex(pass.file_digest);
    manifest["encrypted"] = encrypted;
    manifest["chunks"] = std::move(chunks);
    return manifest;
}

}  // namespace

CaptureSpace::Claim::~Claim() {
    std::lock_guard guard(_space._mutex);
    std::erase(_space._claims, this);
}

std::uint64_t CaptureSpace::Claim::outstanding() const {
    const std::uint64_t written = _written.load();
    return written < _needed ? _needed - written : 0;
}

std::unique_ptr<CaptureSpace::Claim> CaptureSpace::claim(std::uint64_t needed,
                                                         const std::function<std::uint64_t()>& available) {
    std::lock_guard guard(_mutex);
    std::uint64_t others = 0;
    for (const Claim* other : _claims) others += other->outstanding();
    if (available() < needed + others + CAPTURE_SPACE_RESERVE) throw std::runtime_error(CAPTURE_SPACE_MESSAGE);
    auto made = std::make_unique<Claim>(*this, needed);
    _claims.push_back(made.get());
    return made;
}

SourceReadError source_read_error(const OsError& error) {
    std::optional<int> errno_value;
    if (error.errno_value != 0) errno_value = error.errno_value;
    return SourceReadError(error.what(), retryable_failure(error), errno_value, error.winerror);
}

namespace {

// The capture cache as the place of a capture's bytes; what it writes counts against the capture's claim.
class CacheSink : public CaptureSink {
public:
    CacheSink(platform::AnonymousFile& cache, bool reused) : _cache(cache), _reused(reused) {}
    void write(const void* data, std::size_t size) override {
        _cache.write(data, size);
        if (claim) claim->wrote(size);
    }
    void reset() override {
        if (_reused)
            _cache.reset();
        else
            _cache.clear();
    }
    std::uint64_t available_space() const override { return _cache.available_space(); }

    std::unique_ptr<CaptureSpace::Claim> claim;  // this attempt's, when captures share the volume

private:
    platform::AnonymousFile& _cache;
    const bool _reused;
};

// The free-space check of one attempt: the cache needs the file's size and the chunks' overhead, and the
// volume keeps CAPTURE_SPACE_RESERVE beyond it and beyond what captures running beside it still write.
void check_cache_space(CacheSink& sink, CaptureSpace* space, std::uint64_t needed) {
    sink.claim.reset();  // an earlier attempt's room is given back first
    if (space) {
        sink.claim = space->claim(needed, [&sink] { return sink.available_space(); });
        return;
    }
    if (sink.available_space() < needed + CAPTURE_SPACE_RESERVE) throw std::runtime_error(CAPTURE_SPACE_MESSAGE);
}

struct StableRead {
    PassResult pass;
    std::int64_t modified_ns = 0;
};

// The attempts of one stable capture: each empties `cache` (when there is one), checks its free space, reads the
// file once through `pipeline` and proves by the fingerprints that one unchanged version was read.
StableRead stable_read(const std::filesystem::path& path, const std::string& relative, CapturePipeline& pipeline,
                       CaptureSink* cache, std::size_t chunk, std::size_t overhead, const std::function<void()>& cancel,
                       const std::function<void(const std::string&)>& status,
                       const std::function<void(double seconds)>& retry_wait, int attempts,
                       const std::function<void(std::uint64_t needed)>& check_space) {
    for (int attempt = 1;; ++attempt) {
        try {
            if (cancel) cancel();
            const Fingerprint path_before = fingerprint(source_call([&] { return platform::file_status(path); }));
            if (cache) {
                // Nothing of an earlier capture or attempt stays readable in the cache.
                cache->reset();
                const std::uint64_t chunk_count = (path_before.size + chunk - 1) / chunk;
                const std::uint64_t needed = path_before.size + overhead * chunk_count;
                if (check_space)
                    check_space(needed);
                else if (cache->available_space() < needed + CAPTURE_SPACE_RESERVE)
                    throw std::runtime_error(CAPTURE_SPACE_MESSAGE);
            }

            auto source = source_call([&] { return std::make_unique<platform::InputFile>(path); });
            const platform::FileStatus before_status = source_call([&] { return source->status(); });
            const Fingerprint before = fingerprint(before_status);

            PassResult pass = pipeline.run(*source, before.size, cancel);

            const Fingerprint after = fingerprint(source_call([&] { return source->status(); }));
            source_call([&] { source->close(); });
            const Fingerprint current = fingerprint(source_call([&] { return platform::file_status(path); }));
            const bool stable = before == after && path_before == current &&
                                short_fingerprint(after) == short_fingerprint(current) && pass.bytes == before.size;
            if (!stable) throw SourceReadError(FILE_CHANGED_MESSAGE, true);
            return {std::move(pass), before_status.modified_ns};
        } catch (const SourceReadError& error) {
            if (attempt >= attempts || !error.retryable)
                throw SourceReadError(
                    relative + ": " + error.what() + " (after " + std::to_string(attempt) + " attempts)",
                    error.retryable, error.errno_value, error.winerror);
            if (status)
                status("Retrying busy or changing file " + relative + " (" + std::to_string(attempt + 1) + "/" +
                       std::to_string(attempts) + ")");
            if (retry_wait) retry_wait(static_cast<double>(attempt));
        }
    }
}

}  // namespace

FileCapture capture_file(const std::filesystem::path& path, const std::string& relative, CaptureOptions options) {
    const std::optional<ChunkKey>& key = options.key;
    const std::optional<std::string>& salt = options.salt;
    const std::function<void()>& cancel = options.cancel;
    const std::function<void(const std::string&)>& status = options.status;
    const std::function<void(double seconds)>& retry_wait = options.retry_wait;
    const int attempts = options.attempts;
    const std::optional<std::size_t>& chunk_size = options.chunk_size;
    const std::optional<std::filesystem::path>& cache_folder = options.cache_folder;
    std::unique_ptr<platform::AnonymousFile> recycled = std::move(options.recycled);
    if (attempts < 1) throw ValueError("A file capture needs at least one attempt.");
    const std::size_t chunk = chunk_size.value_or(CHUNK_SIZE);
    if (chunk == 0) throw ValueError("The chunk size of a file capture must be at least one byte.");
    const std::size_t overhead = key ? CHUNK_OVERHEAD : 0;

    const bool reused = recycled != nullptr;
    auto cache = reused ? std::move(recycled)
                        : std::make_unique<platform::AnonymousFile>(
                              cache_folder.value_or(std::filesystem::temp_directory_path()), CAPTURE_CACHE_PREFIX);
    CacheSink sink(*cache, reused);
    CapturePipeline pipeline(chunk, key, &sink);
    CaptureSpace* space = options.space;
    const StableRead read =
        stable_read(path, relative, pipeline, &sink, chunk, overhead, cancel, status, retry_wait, attempts,
                    [&sink, space](std::uint64_t needed) { check_cache_space(sink, space, needed); });
    sink.claim.reset();  // written in full: the volume's free space counts it from now on
    // The cache is written without a buffer in this process, so it is complete once the pass ended and needs no
    // flush before it is read back.
    cache->rewind();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
    offsets.reserve(read.pass.chunks.size());
    std::uint64_t position = 0;
    for (const auto& record : read.pass.chunks) {
        offsets.emplace_back(position, record.size + overhead);
        position += record.size + overhead;
    }
    return FileCapture(build_manifest(relative, read.pass, read.modified_ns, key.has_value(), salt), std::move(cache),
                       std::move(offsets));
}

ordered_json capture_whole_file(const std::filesystem::path& path, const std::string& relative,
                                const std::function<void()>& cancel,
                                const std::function<void(const std::string&)>& status,
                                const std::function<void(double seconds)>& retry_wait, int attempts,
                                CaptureSink* sink) {
    if (attempts < 1) throw ValueError("A file capture needs at least one attempt.");
    const std::optional<ChunkKey> no_key;
    CapturePipeline pipeline(CHUNK_SIZE, no_key, sink, false);
    const StableRead read =
        stable_read(path, relative, pipeline, sink, CHUNK_SIZE, 0, cancel, status, retry_wait, attempts, {});
    ordered_json manifest = build_manifest(relative, read.pass, read.modified_ns, false, std::nullopt);
    manifest.erase("encrypted");
    manifest.erase("chunks");
    return manifest;
}

}  // namespace halvane
