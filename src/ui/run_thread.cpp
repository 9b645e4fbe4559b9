#include "ui/run_thread.hpp"

#include <utility>

namespace patch_app {

RunThread::RunThread(RunInputs inputs, PatchConfig config, QObject* parent)
    : QThread(parent), inputs_(std::move(inputs)), config_(std::move(config)) {
    reporter_.listen_for_stop(stop_.get_token());
}

RunThread::~RunThread() {
    request_stop();
    wait();
}

bool RunThread::start_run() {
    start();
    // a run that has already ended is no longer running, yet it did start
    return isRunning() || began_.load();
}

void RunThread::run() {
    began_.store(true);
    apply_patch_process(std::move(inputs_), std::move(config_), reporter_, stop_.get_token());
}

}  // namespace patch_app
