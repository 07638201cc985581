// Events delivered per second through one ReflectiveEventDispatch, from one
// producer, to 1 and to 8 listeners of the same source and operation name.
// Each iteration fires a batch and waits until every delivery has been made,
// so the figure covers queueing, the hand-over to the dispatch thread, the
// by-name lookup and the calls.

#include "util/EventListener.h"
#include "util/EventObject.h"
#include "util/ListenerMethods.h"
#include "util/ReflectiveEventDispatch.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 1000;

struct TickEvent : util::EventObject {
    TickEvent(const void* source, int64_t n) : EventObject(source), n(n) {}
    int64_t n;
};

class TickListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"tick"};
    virtual void tick(const TickEvent& e) = 0;
    static const util::ListenerMethods<TickListener>& listenerMethods() {
        static const auto table = util::ListenerMethods<TickListener>().add("tick", &TickListener::tick);
        return table;
    }
};

class Counter : public TickListener {
public:
    explicit Counter(std::atomic<int64_t>& delivered) : delivered_(delivered) {}
    void tick(const TickEvent& e) override {
        benchmark::DoNotOptimize(e.n);
        delivered_.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<int64_t>& delivered_;
};

void BM_ReflectiveEventDispatch(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    util::ReflectiveEventDispatch dispatch;
    const int source = 0;
    std::atomic<int64_t> delivered{0};
    std::vector<std::shared_ptr<Counter>> counters;
    for (int i = 0; i < listeners; ++i) {
        counters.push_back(std::make_shared<Counter>(delivered));
        dispatch.addListener(&source, counters.back(), TickListener::EVENTS);
    }
    int64_t expected = 0;
    int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) dispatch.fire(std::make_shared<TickEvent>(&source, n++), "tick");
        expected += static_cast<int64_t>(kBatch) * listeners;
        while (delivered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    dispatch.close();
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["deliveries"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch * listeners,
                                                      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReflectiveEventDispatch)->ArgName("listeners")->Arg(1)->Arg(8)->UseRealTime();

BENCHMARK_MAIN();
