#pragma once
// The device's own readings for the web interface (latest stored sample:
// temperature, CPU, memory, disks) and the switches of their analysis
// pipelines. Handlers keep no state and may run at the same time.
#include <rapidjson/document.h>

#include "web/IHttpApiBase.h"

class HttpApiDevice : public IHttpApiBase {
public:
    explicit HttpApiDevice(MonitorManager* manager);

    void getTemperature(const httplib::Request& req, httplib::Response& res);
    void getDisk(const httplib::Request& req, httplib::Response& res);
    void getCpu(const httplib::Request& req, httplib::Response& res);
    void getMemory(const httplib::Request& req, httplib::Response& res);
    void checkMemory(const httplib::Request& req, httplib::Response& res);
    void checkDisk(const httplib::Request& req, httplib::Response& res);
    void checkCpu(const httplib::Request& req, httplib::Response& res);
    void checkTemperature(const httplib::Request& req, httplib::Response& res);

    // {"ret":0,"message":"success","data":<data>}; `writeData` writes the value.
    template <class WriteData>
    static std::string makeReply(WriteData&& writeData) {
        rapidjson::StringBuffer buffer;
        HttpJsonWriter writer(buffer);
        startSuccessReply(writer);
        writer.Key("data");
        writeData(writer);
        writer.EndObject();
        return buffer.GetString();
    }
    static std::string makeEmptyReply();
    // {"ret":kReadingFailed,"message":<message>}: the latest reading failed.
    static constexpr int kReadingFailed = 1;
    static constexpr const char* kTemperatureFailedText = "reading the temperature failed";
    static constexpr const char* kCpuFailedText = "reading the CPU load failed";
    static constexpr const char* kMemoryFailedText = "reading the memory failed";
    static std::string makeFailedReply(const char* message);

private:
    // Fills `sample` from the store; false when there is no store.
    bool latestSample(SDeviceInfoSample& sample) const;
    // The latest sample through `writeData`, or the failed reply with
    // `failedText` when `read` says the sample holds no such reading.
    template <class WriteData>
    void serveSample(httplib::Response& res, bool SDeviceInfoSample::*read, const char* failedText,
                     WriteData&& writeData);
    void check(const httplib::Request& req, httplib::Response& res, uint32_t itemType);
};
