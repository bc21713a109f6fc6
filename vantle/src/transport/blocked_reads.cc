// One record per thread that has ever blocked in a read, linked into a list
// for the whole process; the record goes with its thread. Each record has a
// lock of its own, held while the thread names or withdraws its socket and
// while the waker shuts that socket down: a descriptor is withdrawn before
// its thread can close it, so the waker never shuts down a descriptor
// number that already belongs to something else.
#include "transport/blocked_reads.h"

#include <sys/socket.h>

#include <mutex>

namespace {

struct reader_record {
    std::mutex lock;
    int sd = -1;  // the socket the thread reads from; -1 between reads
    reader_record *prev = nullptr;
    reader_record *next = nullptr;

    reader_record();
    ~reader_record();
};

// Constant-initialised, with nothing to do at exit: connection threads may
// outlive static destruction.
constinit std::mutex list_mutex;
reader_record *list_head = nullptr;

reader_record::reader_record() {
    std::lock_guard<std::mutex> g(list_mutex);
    next = list_head;
    if (next != nullptr) next->prev = this;
    list_head = this;
}

reader_record::~reader_record() {
    std::lock_guard<std::mutex> g(list_mutex);
    if (prev != nullptr)
        prev->next = next;
    else
        list_head = next;
    if (next != nullptr) next->prev = prev;
}

reader_record &this_thread_record() {
    thread_local reader_record record;
    return record;
}

}  // namespace

blocked_read::blocked_read(int sd) {
    reader_record &r = this_thread_record();
    std::lock_guard<std::mutex> g(r.lock);
    r.sd = sd;
}

blocked_read::~blocked_read() {
    reader_record &r = this_thread_record();
    std::lock_guard<std::mutex> g(r.lock);
    r.sd = -1;
}

void va_wake_blocked_reads() {
    std::lock_guard<std::mutex> g(list_mutex);
    for (reader_record *r = list_head; r != nullptr; r = r->next) {
        std::lock_guard<std::mutex> rg(r->lock);
        if (r->sd >= 0) (void)shutdown(r->sd, SHUT_RD);
    }
}
