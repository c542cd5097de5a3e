/*
 * Serves the device's temperature, CPU, memory and disk readings over HTTP and passes on requests
 * that switch their checks. The constructor ties each route id to a handler. A reading goes
 * through serveSample, which fetches the stored sample and lets the handler's lambda write the
 * value, so no handler measures anything itself. A switch goes through check, which publishes the
 * request on the pipeline topic and answers without looking at a result: success there means the
 * message was published, not that a pipeline acted on it.
 */
#include "web/HttpApiDevice.h"

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"

namespace {

constexpr uint32_t kDevicePipelineSource = 0x150010;

}  // namespace

HttpApiDevice::HttpApiDevice(MonitorManager* manager) : IHttpApiBase(manager) {
    addGet(0x80108, &HttpApiDevice::getTemperature);
    addGet(0x80104, &HttpApiDevice::getDisk);
    addGet(0x80106, &HttpApiDevice::getCpu);
    addGet(0x80102, &HttpApiDevice::getMemory);
    // A check's condition is the body, kept while the service runs.
    const SRouteKeeps condition{SRouteKeeps::Kind::Memory};
    // All four check routes share one condition, because each of them forwards its whole body in
    // the same way.
    addPost(0x80103, &HttpApiDevice::checkMemory, condition);
    addPost(0x80105, &HttpApiDevice::checkDisk, condition);
    addPost(0x80107, &HttpApiDevice::checkCpu, condition);
    addPost(0x80109, &HttpApiDevice::checkTemperature, condition);
}

// The reply carries no "data" member, so a client has to look at "ret" before it reads a value.
// `message` must not be null.
std::string HttpApiDevice::makeFailedReply(const char* message) {
    rapidjson::StringBuffer buffer;
    HttpJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("ret");
    writer.Int(kReadingFailed);
    writer.Key("message");
    writer.String(message);
    writer.EndObject();
    return buffer.GetString();
}

// startSuccessReply leaves its object open, which is why EndObject stands here without a
// StartObject.
std::string HttpApiDevice::makeEmptyReply() {
    rapidjson::StringBuffer buffer;
    HttpJsonWriter writer(buffer);
    startSuccessReply(writer);
    writer.EndObject();
    return buffer.GetString();
}

// The manager, its storage and the store are tested in turn, as any of them may be null. On false
// `sample` is left as the caller made it.
bool HttpApiDevice::latestSample(SDeviceInfoSample& sample) const {
    MonitorDataStorageManager* storage = m_monitorManager ? m_monitorManager->getStorageManager() : nullptr;
    MonitorDeviceInfoStore* store = storage ? storage->getDeviceInfoStore() : nullptr;
    if (!store) return false;
    store->get(sample);
    return true;
}

template <class WriteData>
void HttpApiDevice::serveSample(httplib::Response& res, bool SDeviceInfoSample::*read, const char* failedText,
                                WriteData&& writeData) {
    SDeviceInfoSample sample;
    // A missing store is answered with an empty text, not with the failed reply, which is kept for
    // a sample whose reading failed.
    if (!latestSample(sample)) {
        reply(res, "");
        return;
    }
    // `read` points to the flag of one reading. A null `read` skips the test, and `failedText` is
    // then not used and may be null too.
    if (read && !(sample.*read)) {
        reply(res, makeFailedReply(failedText));
        return;
    }
    // makeReply calls the lambda before it returns, so capturing the local sample by reference is
    // sound.
    reply(res, makeReply([&](HttpJsonWriter& writer) { writeData(writer, sample); }));
}

void HttpApiDevice::getTemperature(const httplib::Request&, httplib::Response& res) {
    serveSample(res, &SDeviceInfoSample::temperatureRead, kTemperatureFailedText,
                [](HttpJsonWriter& writer, const SDeviceInfoSample& sample) {
                    writer.StartObject();
                    writeInt(writer, "temperature", sample.temperature);
                    writer.EndObject();
                });
}

void HttpApiDevice::getCpu(const httplib::Request&, httplib::Response& res) {
    serveSample(res, &SDeviceInfoSample::cpuRead, kCpuFailedText,
                [](HttpJsonWriter& writer, const SDeviceInfoSample& sample) {
                    writer.StartObject();
                    writer.Key("cpuRate");
                    writeFloat(writer, sample.cpuUsage);
                    writer.EndObject();
                });
}

void HttpApiDevice::getMemory(const httplib::Request&, httplib::Response& res) {
    serveSample(res, &SDeviceInfoSample::memoryRead, kMemoryFailedText,
                [](HttpJsonWriter& writer, const SDeviceInfoSample& sample) {
                    writer.StartObject();
                    writeInt64(writer, "memoryTotal", sample.memoryTotal);
                    writeInt64(writer, "memoryAvailable", sample.memoryAvailable);
                    writer.EndObject();
                });
}

// The disks that could be read; one that could not is left out.
void HttpApiDevice::getDisk(const httplib::Request&, httplib::Response& res) {
    // No single flag covers the disks, hence the two nulls. If none could be read, the answer is a
    // success with an empty array.
    serveSample(res, nullptr, nullptr, [](HttpJsonWriter& writer, const SDeviceInfoSample& sample) {
        writer.StartArray();
        for (const auto& [path, capacity] : sample.diskCapacity) {
            writer.StartObject();
            writer.Key("path");
            writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()), true);
            writeInt64(writer, "capacity", capacity);
            writer.EndObject();
        }
        writer.EndArray();
    });
}

void HttpApiDevice::check(const httplib::Request& req, httplib::Response& res, uint32_t itemType) {
    rapidjson::Document doc;
    if (!parseBody(req, doc)) {
        refuse(res);
        return;
    }
    // The member has to be present, but only a JSON true switches the check on: {"isCheck":1} is
    // accepted and gives checkFlag 0.
    auto flag = doc.FindMember("isCheck");
    if (flag == doc.MemberEnd()) {
        refuse(res);
        return;
    }
    MonitorMessage::tagMonitorPipelineSettings settings;
    settings.checkFlag = flag->value.IsTrue() ? 1 : 0;
    settings.pipelineSourceType = kDevicePipelineSource;
    settings.pipelineItemType = itemType;
    // The body goes on as received, so members that are not looked at here still reach the
    // subscriber.
    settings.pipelineSettings = req.body;
    SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorPipeline), settings);
    reply(res, makeEmptyReply());
}

void HttpApiDevice::checkTemperature(const httplib::Request& req, httplib::Response& res) {
    // The item type is all that differs between the four check handlers; it tells the subscriber
    // which reading is meant.
    check(req, res, 0x160001);
}

void HttpApiDevice::checkCpu(const httplib::Request& req, httplib::Response& res) { check(req, res, 0x160002); }

void HttpApiDevice::checkMemory(const httplib::Request& req, httplib::Response& res) {
    check(req, res, 0x160003);
}

void HttpApiDevice::checkDisk(const httplib::Request& req, httplib::Response& res) { check(req, res, 0x160004); }
