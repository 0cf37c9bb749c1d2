// The application: checks the identity, completes the configuration, initialises the
// logger, opens the broker client, runs the platform link and shuts everything down in order
// on the first interrupt or termination signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conn/mq/config.h"
#include "conn/mq/mq.h"
#include "driver/app/shutdown.h"
#include "driver/config/config.h"
#include "driver/contracts.h"
#include "driver/link.h"
#include "status/figures.h"
#include "utils/error.h"

namespace driver {

// Creates the broker client and its clean-up operation (mq::NewBrokerClient in the process).
using MQFactory =
    std::function<utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>>(
        const mq::Config& cfg)>;

// Blocks until the first shutdown signal and returns its text form ("interrupt",
// "terminated").
using SignalWaiter = std::function<std::string()>;

struct AppOptions {
  Config config;
  MQFactory newMQ;
  LinkFactory newLink;
  // The figures of the modules above status, shown by the status listener; registered when
  // the application is built (the program's: status_sources::All()).
  std::vector<status::Source> statusSources;
  SignalWaiter waitSignal;  // empty: the process's interrupt and termination signals
};

// Builds the application from opts.config. Fails with "服务id不能为空",
// "驱动id或name不能为空" or "初始化消息队列错误,<cause>"; nothing is left running then.
utils::Result<std::unique_ptr<App>> NewApp(AppOptions opts);

}  // namespace driver
