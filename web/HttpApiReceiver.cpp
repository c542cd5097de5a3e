#include "web/HttpApiReceiver.h"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/EventHttpServer.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"

namespace {

MonitorRecvInfoStore* recvStore(MonitorManager* manager) {
    MonitorDataStorageManager* storage = manager ? manager->getStorageManager() : nullptr;
    return storage ? storage->getRecvInfoStore() : nullptr;
}

SRecvInfoQuery readQuery(const rapidjson::Document& doc) {
    SRecvInfoQuery query;
    query.mode = IHttpApiBase::readInt(doc, "detectMode");
    query.boardId = IHttpApiBase::readInt(doc, "boardId");
    query.boardType = IHttpApiBase::readInt(doc, "boardType");
    query.interfaceId = IHttpApiBase::readInt(doc, "interfaceId");
    query.startRecvIndex = IHttpApiBase::readInt(doc, "startRecvIndex");
    query.endRecvIndex = IHttpApiBase::readInt(doc, "endRecvIndex");
    return query;
}

void writeBool(HttpJsonWriter& writer, const char* key, bool value) {
    writer.Key(key);
    writer.Bool(value);
}

void writeCard(HttpJsonWriter& writer, const SRcvCardEntry& entry) {
    const SRcvCardInfo& card = entry.card;
    auto byteSet = [&](uint16_t offset) { return card.read<uint8_t>(offset) != 0; };
    auto writeF32 = [&](const char* key, uint16_t offset) {
        writer.Key(key);
        IHttpApiBase::writeFloat(writer, card.read<float>(offset));
    };
    writer.StartObject();
    IHttpApiBase::writeInt(writer, "boardId", entry.portMark.boardId);
    IHttpApiBase::writeInt(writer, "boardType", entry.portMark.boardType);
    IHttpApiBase::writeInt(writer, "interfaceId", entry.portMark.interfaceId);
    writer.Key("recvIndex");
    writer.Uint(card.read<uint32_t>(RcvCard_recvIndex));
    IHttpApiBase::writeInt(writer, "model", card.read<int32_t>(RcvCard_model));
    IHttpApiBase::writeInt(writer, "armMajorVersion", card.read<int32_t>(RcvCard_armMajorVersion));
    IHttpApiBase::writeInt(writer, "armMinorVersion", card.read<int32_t>(RcvCard_armMinorVersion));

    writer.Key("controlArea");
    writer.StartObject();
    IHttpApiBase::writeInt(writer, "x", card.read<int32_t>(RcvCard_x));
    IHttpApiBase::writeInt(writer, "y", card.read<int32_t>(RcvCard_y));
    IHttpApiBase::writeInt(writer, "width", card.read<int32_t>(RcvCard_width));
    IHttpApiBase::writeInt(writer, "height", card.read<int32_t>(RcvCard_height));
    writer.EndObject();

    writer.Key("monitor");
    writer.StartObject();
    writeF32("voltage", RcvCard_voltage);
    writeF32("batteryVoltage", RcvCard_batteryVoltage);
    writeF32("externalVoltage1", RcvCard_externalVoltage1);
    writeF32("externalVoltage2", RcvCard_externalVoltage2);
    const uint8_t power = card.read<uint8_t>(RcvCard_powerStatus);
    static const char* const kPowerKeys[] = {"bPower1Normal", "bPower2Normal", "bPower3Normal", "bPower4Normal",
                                             "bPower5Normal"};
    for (int i = 0; i < 5; ++i) writeBool(writer, kPowerKeys[i], (power & (0x04 << i)) != 0);
    writeF32("boardTemperature", RcvCard_boardTemperature);
    writeBool(writer, "isNoTemperatureSensor", byteSet(RcvCard_isNoTemperatureSensor));
    writeF32("temperature", RcvCard_temperature);
    writeBool(writer, "isNoHumiditySensor", byteSet(RcvCard_isNoHumiditySensor));
    writeF32("humidity", RcvCard_humidity);
    writeBool(writer, "bSmokeDetected", byteSet(RcvCard_bSmokeDetected));
    writeBool(writer, "bBoxDoorOpen", false);
    // The record names no cable state: a cable is taken as good while the
    // card counts no packet in error.
    writeBool(writer, "bCableOK", card.read<uint32_t>(RcvCard_errorPackets) == 0);
    writeBool(writer, "bFan1On", byteSet(RcvCard_bFan1On));
    writer.Key("fan1Speed");
    writer.Uint(card.read<uint16_t>(RcvCard_fan1Speed));
    writeBool(writer, "bFan2On", byteSet(RcvCard_bFan2On));
    writer.Key("fan2Speed");
    writer.Uint(card.read<uint16_t>(RcvCard_fan2Speed));
    writer.Key("networkPackets");
    writer.Uint(card.read<uint32_t>(RcvCard_networkPackets));
    writer.Key("errorPackets");
    writer.Uint(card.read<uint32_t>(RcvCard_errorPackets));
    writer.Key("runTime");
    writer.Uint(card.read<uint32_t>(RcvCard_runTime));
    writeBool(writer, "lurrinDoorLockStatus", byteSet(RcvCard_lurrinDoorLockStatus));
    writeBool(writer, "drelnDoorLockStatus", byteSet(RcvCard_drelnDoorLockStatus));
    writer.EndObject();

    writer.EndObject();
}

}  // namespace

HttpApiReceiver::HttpApiReceiver(MonitorManager* manager) : IHttpApiBase(manager) {
    addPost(0x80101, &HttpApiReceiver::getReceiverModel, {});
    addPost(0x80100, &HttpApiReceiver::getReceiverInfos, {});
}

void HttpApiReceiver::getReceiverModel(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document doc;
    if (!parseBody(req, doc)) {
        refuse(res);
        return;
    }
    SRecvInfoQuery query = readQuery(doc);
    query.mode = 0;
    std::vector<SRecvIndexInfo> found;
    if (MonitorRecvInfoStore* store = recvStore(m_monitorManager)) store->queryRecvIndexes(query, found);

    rapidjson::StringBuffer buffer;
    HttpJsonWriter writer(buffer);
    IHttpApiBase::startSuccessReply(writer);
    writer.Key("recvData");
    writer.StartArray();
    for (const auto& one : found) {
        writer.StartObject();
        IHttpApiBase::writeInt(writer, "recvIndex", one.recvIndex);
        IHttpApiBase::writeInt(writer, "model", one.model);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    reply(res, buffer.GetString());
}

namespace {

// About what one card takes in the list's text.
constexpr size_t kCardTextBytes = 768;

// The card list of one snapshot of the table and one query, made once and
// shared by every reply that sends it while one does: many clients reading
// every card at once hold one text, not one each. Requests that come while
// it is being made wait for that one rather than each make their own (a
// burst of them would otherwise hold every worker of the web API making the
// same text). Each text is held against the HTTP memory budget; the cache
// keeps none alive itself.
class SCardsTexts {
public:
    using Text = std::shared_ptr<const std::string>;

    // The text, made now when no reply holds it and no request is making
    // it; null when the budget cannot take it.
    Text get(const MonitorRecvInfoStore::Table& table, const SRecvInfoQuery& query) {
        const Key key{table.get(), query.mode, query.boardId, query.boardType, query.interfaceId,
                      query.startRecvIndex, query.endRecvIndex};
        std::promise<Text> made;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (auto it = m_texts.begin(); it != m_texts.end();) {
                if (it->text.expired() || it->table.expired()) {
                    it = m_texts.erase(it);
                } else if (it->key == key) {
                    // Its snapshot still lives, so no later one took its address.
                    if (Text text = it->text.lock()) return text;
                    ++it;
                } else {
                    ++it;
                }
            }
            const auto making = m_making.find(key);
            if (making != m_making.end()) {
                const std::shared_future<Text> other = making->second;
                lock.unlock();
                return other.get();
            }
            m_making.emplace(key, made.get_future().share());
        }
        Text text;
        try {
            text = make(*table, query);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_making.erase(key);
            made.set_exception(std::current_exception());
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (text) m_texts.push_back({key, table, text});
            m_making.erase(key);
        }
        made.set_value(text);
        return text;
    }

private:
    using Key = std::tuple<const void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>;
    // A text made, known by its snapshot's address while that snapshot
    // lives (an entry does not keep it alive).
    struct SEntry {
        Key key;
        std::weak_ptr<const std::vector<SRcvCardEntry>> table;
        std::weak_ptr<const std::string> text;
    };

    static Text make(const std::vector<SRcvCardEntry>& table, const SRecvInfoQuery& query) {
        // Room for the whole list at once: grown by doubling, the text of a
        // thousand cards was copied and its pages taken several times over.
        rapidjson::StringBuffer buffer(nullptr, 256 + table.size() * kCardTextBytes);
        HttpJsonWriter writer(buffer);
        writer.StartObject();
        writer.Key("code");
        writer.Uint(20000);
        writer.Key("message");
        writer.String("success");
        writer.Key("data");
        writer.StartObject();
        writer.Key("rcvData");
        writer.StartArray();
        for (const SRcvCardEntry& entry : table) {
            if (MonitorRecvInfoStore::selects(query, entry)) writeCard(writer, entry);
        }
        writer.EndArray();
        writer.EndObject();
        writer.EndObject();
        const size_t size = buffer.GetSize();
        const auto& budget = zelvo::HttpMemoryBudget::webApi();
        if (!budget->tryCharge(size)) return nullptr;
        return Text(new std::string(buffer.GetString(), size), [budget, size](const std::string* text) {
            delete text;
            budget->release(size);
        });
    }

    std::mutex m_mutex;
    std::vector<SEntry> m_texts;
    std::map<Key, std::shared_future<Text>> m_making;
};

SCardsTexts& cardsTexts() {
    static SCardsTexts texts;
    return texts;
}

// A reply sends its text in pieces as the connection drains.
constexpr size_t kCardsPiece = 16 * 1024;

}  // namespace

void HttpApiReceiver::getReceiverInfos(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document doc;
    if (!parseBody(req, doc)) {
        refuse(res);
        return;
    }
    MonitorRecvInfoStore* store = recvStore(m_monitorManager);
    const MonitorRecvInfoStore::Table table =
        store ? store->snapshot() : std::make_shared<const std::vector<SRcvCardEntry>>();
    const SCardsTexts::Text text = cardsTexts().get(table, readQuery(doc));
    if (!text) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        return;
    }
    res.status = 200;
    res.set_content_provider(text->size(), kContentType, [text](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(text->data() + offset, std::min(length, kCardsPiece));
    });
}
