#pragma once
// What the seeded draws that change the chassis under the commands share:
// the main board pulled and plugged (a pull while out, or a plug while in,
// adds nothing), the FPGA switching a layer to its backup input and back,
// and a pause past a save's quiet time. The including draw names its own
// chassis steps and makes them.
#include <functional>
#include <vector>

namespace bench {

template <typename Step, typename Change>
class ChassisMoves {
public:
    struct Kinds {
        Change pullMain, plugMain, fpgaLayer, wait;
    };

    // `chassis(Change)` makes a chassis step; it must outlive the moves' use.
    template <typename MakeChassis>
    void use(MakeChassis& chassis, Kinds kinds) {
        m_make = [&chassis](Change k) { return chassis(k); };
        m_kinds = kinds;
    }
    Step make(Change k) const { return m_make(k); }

    bool mainOut() const { return m_mainOut; }
    // The FPGA record switched to its backup input, -1 when none.
    int switched() const { return m_switched; }

    void pullMain(std::vector<Step>& out) {
        if (!m_mainOut) out.push_back(make(m_kinds.pullMain));
        m_mainOut = true;
    }
    void plugMain(std::vector<Step>& out) {
        if (m_mainOut) out.push_back(make(m_kinds.plugMain));
        m_mainOut = false;
    }
    // FPGA layer record `record` showing input 0, switched to its backup or back.
    void fpgaSwitch(std::vector<Step>& out, int record, bool backup) {
        Step f = make(m_kinds.fpgaLayer);
        f.layer = record, f.port = 0, f.backup = backup, f.inUse = true;
        out.push_back(f);
        m_switched = backup ? record : -1;
    }
    void pause(std::vector<Step>& out, int seconds) {
        Step w = make(m_kinds.wait);
        w.mode = seconds;
        out.push_back(w);
    }

private:
    std::function<Step(Change)> m_make;
    Kinds m_kinds{};
    bool m_mainOut = false;
    int m_switched = -1;
};

}  // namespace bench
