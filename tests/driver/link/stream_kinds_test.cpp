// The texts of the seven command streams, logged and answered, byte for byte: operators and
// the platform match on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/link/platform_client_internal.h"

namespace {

TEST(StreamKinds, KeepTheirTextsByteForByte) {
  struct Want {
    const char* name;
    const char* module;
    const char* openErr;
    const char* recvErr;
    const char* closeErr;
    const char* sendErr;
    bool wrapRecv;
  };
  const Want want[] = {
      {"schema", "Schema", "schema stream err,", "schema stream err, ", "schema stream close err,",
       "驱动配置(schema)返回到驱动管理错误,", true},
      {"start", "启动驱动", "start stream err,", "start stream err, ", "start stream close err,",
       "启动驱动(start)结果返回到驱动管理错误,", true},
      {"run", "执行指令", "run stream err,", "run stream err, ", "run stream close err,",
       "执行指令(run)结果返回到驱动管理错误,", true},
      {"writeTag", "写数据点", "writeTag stream err,", "writeTag stream err, ",
       "writeTag stream close err,", "写数据点(writeTag)结果返回到驱动管理错误,", true},
      {"batchRun", "批量执行指令", "batchRun stream err,", "batchRun stream err, ",
       "batchRun stream close err,", "批量执行指令(batchRun)结果返回到驱动管理错误,", true},
      {"debug", "调试", "debug stream err,", "debug stream err, ", "debug stream close err,",
       "调试(debug)结果返回到驱动管理错误,", false},
      {"http proxy", "Http代理", "http proxy stream err,", "http proxy stream err, ",
       "http proxy stream close err,", "http代理(httpProxy)请求结果返回到驱动管理错误,", false},
  };
  const std::vector<driver::StreamTexts> got = driver::StreamKindTexts();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].module, want[i].module);
    EXPECT_EQ(got[i].openErr, want[i].openErr);
    EXPECT_EQ(got[i].recvErr, want[i].recvErr);
    EXPECT_EQ(got[i].closeErr, want[i].closeErr);
    EXPECT_EQ(got[i].sendErr, want[i].sendErr);
    EXPECT_EQ(got[i].wrapRecv, want[i].wrapRecv);
  }
}

}  // namespace
