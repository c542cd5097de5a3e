#pragma once
// The receiving cards that monitoring found, for the web interface: the
// models of a range of cards on one port, and the full status of the cards a
// selection mode picks. Each request reads a snapshot of the stored table;
// the full status list is made once per snapshot and selection and shared by
// the replies sending it.
#include "web/IHttpApiBase.h"

class HttpApiReceiver : public IHttpApiBase {
public:
    explicit HttpApiReceiver(MonitorManager* manager);

    void getReceiverModel(const httplib::Request& req, httplib::Response& res);
    void getReceiverInfos(const httplib::Request& req, httplib::Response& res);
};
