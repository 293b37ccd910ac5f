// The instance lock's rules on top of the platform's named mutex and event. The same steps run on every
// platform: existence of the mutex is the whole test, it is never owned and nothing waits on it.
#include "core/shell/instance.h"

#include "util/errors.h"

namespace halvane {

SingleInstance::SingleInstance(std::string name) : name(std::move(name)) {}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::acquire(bool reveal) {
    // The event first: a second copy's request must find it held open by the primary.
    event = std::make_unique<platform::NamedEvent>(name + ".Show");
    try {
        mutex = std::make_unique<platform::NamedMutex>(name);
    } catch (const OsError&) {
        close();
        throw;
    }
    primary = !mutex->already_existed();
    if (!primary && reveal) {
        try {
            event->signal();
        } catch (const OsError&) {
            close();
            throw;
        }
    }
    return primary;
}

bool SingleInstance::consume_show_request() { return primary && event && event->try_consume(); }

void SingleInstance::close() {
    mutex.reset();
    event.reset();
    primary = false;
}

}  // namespace halvane
