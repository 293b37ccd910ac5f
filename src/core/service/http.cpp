// libcurl behind HttpSession. The share handle's locks are one mutex per kind of shared data; easy handles are
// reset and reused so their connection state stays warm in the shared pool.
#include "core/service/http.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <new>

namespace halvane {

namespace {

// Bounds what is kept between requests, not how many run: a seventeenth handle given back while
// sixteen lie idle is freed.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

// The first session constructed runs the libcurl set-up; sessions constructed meanwhile on other
// threads wait in call_once until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds letter case byte by byte. The cast to unsigned char is needed because tolower is undefined
// for a negative char, such as a byte from 0x80 up where char is signed.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What the callbacks and `perform` share for one request. It lives on the stack of `perform`, and
// libcurl calls back on the thread that is inside curl_easy_perform, so the fields need no lock.
struct Transfer {
    HttpResponse response;
    std::uint64_t max_body_bytes = 0;
    bool too_large = false;
    int sends = 0;
    bool answered = false;  // an answer began after the latest send
    bool resend_refused = false;
};

// A return value short of the length makes libcurl end the transfer with an error. With a bound of
// 10 and 8 bytes held, a piece of 2 is appended, while one of 3 (11 > 10) is refused whole, so the
// body never grows past the bound.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer->max_body_bytes != 0 && transfer->response.body.size() + length > transfer->max_body_bytes) {
        transfer->too_large = true;
        return 0;  // ends the transfer here: nothing past the bound is read
    }
    transfer->response.body.append(data, length);
    return length;
}

// Called before each request goes out: the first, each redirect's (after an answer), and the resend libcurl
// makes by itself when a reused connection closed before any answer. That resend is refused: the server may
// have acted on the request already.
int on_send(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    // The first send passes because sends is 0. A redirect passes because on_header has set
    // answered. A second send with no status line in between finds answered still false and is
    // aborted.
    if (transfer->sends > 0 && !transfer->answered) {
        transfer->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++transfer->sends;
    // Cleared at each send; otherwise the answer that caused a redirect would also let a resend of
    // the redirected request through.
    transfer->answered = false;
    return CURL_PREREQFUNC_OK;
}

// libcurl hands over one complete header line per call, the status line and the closing blank line
// included. The blank one matches neither branch and is only counted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 100): only the final one's headers count.
        transfer->answered = true;
        transfer->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Only the first colon splits: "X-Time: 10:30" gives the name "X-Time" and the value
        // "10:30".
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (name == "Content-Length") {
            // Room for the whole body at once; a lying length only costs a reallocation.
            unsigned long long length = 0;
            // A value such as "12a" ends as 0, which stands for unknown: nothing is reserved, and
            // the bound is left to on_body.
            for (char c : value) {
                if (c < '0' || c > '9') {
                    length = 0;
                    break;
                }
                length = length * 10 + static_cast<unsigned long long>(c - '0');
            }
            // Tested before the reservation, so a refused answer costs no memory. A length equal
            // to the bound passes.
            if (transfer->max_body_bytes != 0 && length > transfer->max_body_bytes) {
                transfer->too_large = true;
                return 0;
            }
            // Above 256 MiB nothing is reserved on the header's word alone; a longer body is still
            // accepted and grows as on_body appends.
            if (length > 0 && length <= (256ULL << 20)) transfer->response.body.reserve(length);
        }
        transfer->response.headers.emplace_back(std::string(name), std::string(value));
    }
    // This must be the size handed in, line end included, although `line` was trimmed; a smaller
    // number would end the transfer.
    return size * count;
}

// A result other than 0 makes libcurl stop the transfer, which `perform` then reports as
// HttpTransportError.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* request = static_cast<const HttpRequest*>(user);
    return request->abort && request->abort() ? 1 : 0;
}

// libcurl keeps only a pointer to the list, so this owner has to outlive curl_easy_perform.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure the append returns null and leaves the old list alone, so `list` is replaced
        // only after the check and the destructor still frees what was built.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

}  // namespace

// Needs a fixed address, because libcurl is given a pointer to it for the lock callbacks; the
// session therefore holds it on the heap.
struct HttpSession::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The kind of access is ignored: a std::mutex gives readers the same exclusive hold as
    // writers.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// An empty string means the header came without a value; nullopt means it did not come at all.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

HttpSession::HttpSession(std::string user_agent) : _user_agent(std::move(user_agent)), _shared(new Shared) {
    global_init();
    _shared->share = curl_share_init();
    if (!_shared->share) throw std::runtime_error("Could not start the HTTP client.");
    // The lock callbacks and their user pointer are in place before the first kind of data is
    // shared.
    curl_share_setopt(_shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(_shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(_shared->share, CURLSHOPT_USERDATA, _shared.get());
    curl_share_setopt(_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Easy handles go first, since curl_share_cleanup refuses while one is still attached. A handle
// lent to a running `perform` is not in the idle list, so all calls must have returned before the
// session is destroyed.
HttpSession::~HttpSession() {
    for (void* easy : _idle) curl_easy_cleanup(static_cast<CURL*>(easy));
    _idle.clear();
    curl_share_cleanup(_shared->share);
}

// With no idle handle the caller gets a new one instead of waiting, so the pool never limits how
// many requests run. The mutex covers only the list, not the creation.
void* HttpSession::_acquire() {
    {
        std::lock_guard guard(_pool_mutex);
        if (!_idle.empty()) {
            void* easy = _idle.back();
            _idle.pop_back();
            return easy;
        }
    }
    CURL* easy = curl_easy_init();
    if (!easy) throw std::runtime_error("Could not start the HTTP client.");
    return easy;
}

void HttpSession::_release(void* easy) {
    {
        std::lock_guard guard(_pool_mutex);
        if (_idle.size() < MAX_IDLE_HANDLES) {
            _idle.push_back(easy);
            return;
        }
    }
    // Reached only when the pool is full, and after the lock is gone, so other threads are not
    // held up by the clean-up.
    curl_easy_cleanup(static_cast<CURL*>(easy));
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
    // Declared before the transfer and the header list, so it is destroyed after them: the handle
    // returns to the pool last, on a throw as well as on a return.
    struct Lease {
        HttpSession& session;
        void* easy;
        ~Lease() { session._release(easy); }
    } lease{*this, _acquire()};
    CURL* easy = static_cast<CURL*>(lease.easy);
    // A pooled handle still carries the options of its last request, with pointers into that
    // call's dead locals. They must be cleared before anything else is done with it; live
    // connections survive the reset.
    curl_easy_reset(easy);

    Transfer transfer;
    transfer.max_body_bytes = request.max_body_bytes;
    HeaderList headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        headers.add(name + ": " + value);
        if (same_name(name, "Content-Type")) has_content_type = true;
    }
    // No 100-continue round trip; a request without a body announces no form content.
    headers.add("Expect:");
    // A name with nothing after the colon tells libcurl to leave out the header it would add
    // itself, here the form type of a POST without a body.
    if (!request.body && !has_content_type) headers.add("Content-Type:");

    curl_easy_setopt(easy, CURLOPT_SHARE, _shared->share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves HTTPS, so the sign-in token is never sent in the clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Without this libcurl may use signals for time-outs, which does not suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, _user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    // libcurl has no read time-out of its own: less than one byte per second for that long is the same thing.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, request.read_timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_send);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    if (request.fresh_connection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

    if (request.abort) {
        // Progress calls are off by default, so on_progress would never run without this.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<HttpRequest*>(&request));
    }

    const std::string& method = request.method;
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Sent as a mere custom method, HEAD would leave libcurl waiting for a body that never
        // comes.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (request.body || method == "POST") {
            const std::string_view body = request.body.value_or(std::string_view());
            // POSTFIELDS sends from our memory without a copy; CUSTOMREQUEST turns it into PUT or PATCH.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // The data pointer of an empty view may be null, and libcurl would then ask its read
            // callback for the body; "" keeps it an empty body.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        }
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(easy);
    // The flags are looked at before the code, because after a callback stops a transfer libcurl
    // reports only a general write or abort error.
    if (transfer.too_large)
        throw HttpAnswerTooLarge("The answer is longer than " + std::to_string(request.max_body_bytes) + " bytes.");
    if (transfer.resend_refused) throw HttpTransportError("The connection closed before an answer arrived.");
    if (code != CURLE_OK) throw HttpTransportError(curl_easy_strerror(code));
    // Any final status, 404 or 500 included, is a normal return; judging it is left to the caller.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
}

std::string url_escape(std::string_view text, bool keep_dots) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a byte from 0x80 up would otherwise be negative and index outside
    // HEX. For '/', 0x2F, the high half gives '2' and the low half 15 gives 'F', so "a/b" becomes
    // "a%2Fb".
    for (unsigned char c : text) {
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && keep_dots);
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace halvane
