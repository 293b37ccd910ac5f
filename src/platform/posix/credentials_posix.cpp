// The credential store on the Secret Service (GNOME Keyring, KWallet) through libsecret.
#include <libsecret/secret.h>

#include <stdexcept>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

// Reads, saves and deletes secrets through libsecret's synchronous calls, which block the calling
// thread until the store answers. All three operations pass the same schema and the same two
// attributes, so that a saved secret can be found again. Failures end in one helper that turns the
// GError into an exception.
const SecretSchema* schema() {
    // Static, because callers receive a pointer to it. The entry with the null name ends the
    // attribute list, and the names before it must match those passed in the calls below.
    static const SecretSchema value = {"com.halvane.Backup",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

[[noreturn]] void fail(GError* error, const char* what) {
    // The message is copied before the error that owns it is freed. A null error is allowed, since
    // a save can fail without one.
    std::string detail = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error(std::string("The system credential store could not ") + what + " the secret (" + detail +
                             ").");
}

}  // namespace

std::optional<std::string> credential_get(const std::string& service, const std::string& user) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "user",
                                                user.c_str(), nullptr);
    // Checked before the secret, which is null both after a failure and when no entry matches.
    if (error) fail(error, "read");
    if (!secret) return std::nullopt;
    std::string value = secret;
    secret_password_free(secret);
    return value;
}

void credential_set(const std::string& service, const std::string& user, const std::string& secret) {
    GError* error = nullptr;
    // The label is what keyring programs display; lookups go by the attributes alone.
    const std::string label = service + " (" + user + ")";
    // The closing nullptr ends the variadic attribute list. Saving again under the same attributes
    // replaces the earlier secret.
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "user", user.c_str(), nullptr);
    if (error || !stored) fail(error, "save");
}

void credential_delete(const std::string& service, const std::string& user) {
    GError* error = nullptr;
    // The result is ignored because false without an error only means that nothing matched.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (error) fail(error, "delete");
}

}  // namespace halvane::platform
