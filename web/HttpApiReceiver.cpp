#include "web/HttpApiReceiver.h"

#include <vector>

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
    addPost(0x80101, &HttpApiReceiver::getReceiverModel);
    addPost(0x80100, &HttpApiReceiver::getReceiverInfos);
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

// The cards' reply, written from one snapshot of the table a few cards at a
// time: the opening, every selected card, the closing. The same snapshot
// gives the same text each time, so a first pass counts its length.
class SCardsText {
public:
    SCardsText(MonitorRecvInfoStore::Table table, const SRecvInfoQuery& query)
        : m_table(std::move(table)), m_query(query), m_writer(m_buffer) {}

    // Writes the next piece (about `atLeast` bytes or the rest) into the
    // buffer; false once all of it was written.
    bool writeMore(size_t atLeast) {
        if (m_closed) return false;
        m_buffer.Clear();
        if (!m_opened) {
            m_opened = true;
            m_writer.StartObject();
            m_writer.Key("code");
            m_writer.Uint(20000);
            m_writer.Key("message");
            m_writer.String("success");
            m_writer.Key("data");
            m_writer.StartObject();
            m_writer.Key("rcvData");
            m_writer.StartArray();
        }
        while (m_next < m_table->size() && m_buffer.GetSize() < atLeast) {
            const SRcvCardEntry& entry = (*m_table)[m_next++];
            if (MonitorRecvInfoStore::selects(m_query, entry)) writeCard(m_writer, entry);
        }
        if (m_next == m_table->size()) {
            m_writer.EndArray();
            m_writer.EndObject();
            m_writer.EndObject();
            m_closed = true;
        }
        return true;
    }
    const char* text() const { return m_buffer.GetString(); }
    size_t size() const { return m_buffer.GetSize(); }

private:
    MonitorRecvInfoStore::Table m_table;
    SRecvInfoQuery m_query;
    rapidjson::StringBuffer m_buffer;
    HttpJsonWriter m_writer;
    size_t m_next = 0;
    bool m_opened = false;
    bool m_closed = false;
};

constexpr size_t kCardsPiece = 16 * 1024;

}  // namespace

void HttpApiReceiver::getReceiverInfos(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document doc;
    if (!parseBody(req, doc)) {
        refuse(res);
        return;
    }
    const SRecvInfoQuery query = readQuery(doc);
    MonitorRecvInfoStore* store = recvStore(m_monitorManager);
    MonitorRecvInfoStore::Table table =
        store ? store->snapshot() : std::make_shared<const std::vector<SRcvCardEntry>>();
    size_t length = 0;
    for (SCardsText counting(table, query); counting.writeMore(kCardsPiece);) length += counting.size();
    // Made as the connection drains, from the snapshot it holds: many
    // clients reading every card at once hold no copy of the reply each.
    auto text = std::make_shared<SCardsText>(std::move(table), query);
    res.status = 200;
    res.set_content_provider(length, kContentType, [text](size_t, size_t, httplib::DataSink& sink) {
        return text->writeMore(kCardsPiece) && sink.write(text->text(), text->size());
    });
}
