// The fixture of the service client's tests: a private APPDATA with a ClientConfig pointed at a fresh fault
// server, and a client whose retry waits are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/api.h"
#include "core/shell/config.h"
#include "fault_server.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace halvane::testing {

inline bool secret_service_available() {
    try {
        platform::credential_get(KEYRING_SERVICE, "halvane-service-test-probe");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

#define REQUIRE_SECRET_SERVICE()                                                                          \
    do {                                                                                                  \
        if (!::halvane::testing::secret_service_available()) {                                            \
            if (std::getenv("HALVANE_REQUIRE_SECRET_SERVICE")) FAIL() << "no Secret Service on this bus"; \
            GTEST_SKIP() << "no Secret Service on this session bus";                                      \
        }                                                                                                 \
    } while (false)

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_unique<ClientConfig>();
        // Test programs run side by side on one keyring; a service name of its own keeps this test's token apart.
        config->keyring_service = std::string(KEYRING_SERVICE) + " test " + uuid4();
        config->put("server_url", server.origin());
        api = std::make_unique<HalvaneAPI>(*config);
        api->sleep_override = [this](double seconds) {
            std::lock_guard guard(waits_mutex);
            waits.push_back(seconds);
        };
    }

    std::vector<double> recorded_waits() {
        std::lock_guard guard(waits_mutex);
        return waits;
    }

    // The message of the ApiError that `call` throws; fails the test when it throws nothing else.
    template <class Call>
    ApiError api_error(Call&& call) {
        try {
            call();
        } catch (const ApiError& error) {
            return error;
        }
        ADD_FAILURE() << "no ApiError";
        return ApiError("");
    }

    TempDir dir;
    EnvGuard appdata{"APPDATA", dir.path().string()};
    EnvGuard computer{"COMPUTERNAME", std::string("OFFICE-PC")};
    FaultServer server;
    std::unique_ptr<ClientConfig> config;
    std::unique_ptr<HalvaneAPI> api;
    std::mutex waits_mutex;
    std::vector<double> waits;
};

}  // namespace halvane::testing
