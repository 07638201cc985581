#pragma once
// How the cache tells the product about a running download. The product
// stores its notifier as the cache context attribute ATTRIBUTE_KEY; when
// nothing is stored there, nothing is announced.

#include <string>

namespace durovoveziz {

class UserNotifier {
public:
    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.durovoveziz.UserNotifier";

    virtual ~UserNotifier() = default;

    // rate in bytes per millisecond; uri the authority URL in text form.
    // Called from the cache context's timer thread, or from the thread that
    // ends a download: it must not call back into the rate notifier.
    virtual void announceRate(double rate, const std::string& uri) = 0;

protected:
    UserNotifier() = default;
    UserNotifier(const UserNotifier&) = default;
    UserNotifier& operator=(const UserNotifier&) = default;
};

}  // namespace durovoveziz
