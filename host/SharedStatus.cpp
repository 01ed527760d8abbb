/*
 * Keeps one process-wide table of integers by item number, with a single mutex held through each
 * lookup, store or clear.
 */
#include "host/SharedStatus.h"

#include <map>
#include <mutex>

namespace {

std::mutex statusMutex;
// Built on first use; callers hold statusMutex while they use the reference.
std::map<int, int>& Items() {
    static std::map<int, int> items;
    return items;
}

}  // namespace

int QvStatusGetInt(int item, int& value) {
    std::lock_guard lock(statusMutex);
    const auto found = Items().find(item);
    if (found == Items().end()) return 0;
    value = found->second;
    return 1;
}

void QvStatusSetInt(int item, int value) {
    std::lock_guard lock(statusMutex);
    Items()[item] = value;
}

void QvStatusClear() {
    std::lock_guard lock(statusMutex);
    Items().clear();
}
