// cpp-httplib's server for the scripted peers of the tests (the fault proxy, the service tests' fault server).
#pragma once

#include <httplib.h>

#include <string>

namespace halvane::testing {

// cpp-httplib builds lookup tables when it parses its first request, behind a one-time guard that its compiled
// library tests inline, where ThreadSanitizer cannot see it: a table first built on one worker and read on
// another looks like a race. This server parses one request as it is made, before any route or worker exists,
// so the tables are built on the thread that later starts the workers (the reference server does the same).
class PrimedHttpServer : public httplib::Server {
public:
    PrimedHttpServer() {
        httplib::detail::BufferStream stream;
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        stream.write(request.data(), request.size());
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
};

}  // namespace halvane::testing
