// Which newcomers the host port takes: below both caps, or once ended
// connections made room; one address at its cap, or with too many of its
// connections on their way out, is turned away while others are still taken;
// connections on their way out hold no place in all either.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpAdmission.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_admission_test {

using zelvo::ETcpAdmission;

namespace {

constexpr std::size_t kMax = 12, kLeaving = 8, kPerAddress = 3, kLeavingPerAddress = 3;

// Connections by address: live ones holding places, those on their way out,
// and of these the ones that only linger (a room-making frees them).
struct Places final : zelvo::ITcpPlaces {
    std::map<std::string, std::size_t> held, leaving, lingering;
    std::vector<std::optional<std::string>> roomMadeFor;

    std::size_t taken() override {
        std::size_t all = 0;
        for (const auto& [address, count] : held) all += count;
        for (const auto& [address, count] : leaving) all += count;
        return all;
    }
    zelvo::STcpAddressPlaces takenInAll() override {
        zelvo::STcpAddressPlaces all;
        for (const auto& [address, count] : held) all.held += count;
        for (const auto& [address, count] : leaving) all.leaving += count;
        return all;
    }
    zelvo::STcpAddressPlaces takenBy(const std::string& address) override {
        return {held[address], leaving[address]};
    }
    void makeRoom(const char* address) override {
        roomMadeFor.push_back(address ? std::optional<std::string>(address) : std::nullopt);
        for (auto& [each, count] : lingering) {
            if (address && each != address) continue;
            leaving[each] -= count;
            count = 0;
        }
    }
};

}  // namespace

TEST(TcpAdmission, ANewcomerIsTakenBelowEveryBoundOrOnceEndedConnectionsMadeRoom) {
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4";
    using Count = std::map<std::string, std::size_t>;
    using Room = std::vector<std::optional<std::string>>;
    struct Case {
        const char* name;
        Count held, leaving, lingering;
        ETcpAdmission result;
        Room roomMadeFor;
    };
    const Case cases[] = {
        {"room everywhere", {{a, 2}, {b, 1}}, {}, {}, ETcpAdmission::Taken, {}},
        {"its address at the cap", {{a, 3}, {b, 1}}, {}, {}, ETcpAdmission::AddressPlacesTaken, {a}},
        {"its address at the cap, others of it ended", {{a, 3}}, {{a, 2}}, {{a, 2}},
         ETcpAdmission::AddressPlacesTaken, {a}},
        {"another address at its cap", {{a, 0}, {b, 3}}, {}, {}, ETcpAdmission::Taken, {}},
        // A host that closed all it had and connects again at once.
        {"every one of its address on its way out", {}, {{a, 3}}, {}, ETcpAdmission::Taken, {}},
        {"its places and those on their way out at their bound", {{a, 3}}, {{a, 3}}, {},
         ETcpAdmission::AddressPlacesTaken, {a}},
        {"on their way out past the bound, few places held", {{a, 1}}, {{a, 5}}, {},
         ETcpAdmission::AddressEndingFull, {a}},
        {"on their way out past the bound, one lingers", {{a, 1}}, {{a, 5}}, {{a, 1}}, ETcpAdmission::Taken, {a}},
        {"on their way out one below the bound", {{a, 2}}, {{a, 3}}, {}, ETcpAdmission::Taken, {}},
        {"another address's on their way out", {{a, 1}, {b, 1}}, {{a, 2}, {b, 5}}, {}, ETcpAdmission::Taken, {}},
        {"another address's ended ones make no room for it", {{a, 1}}, {{a, 5}, {b, 2}}, {{b, 2}},
         ETcpAdmission::AddressEndingFull, {a}},
        // Hosts that connect per command: the table is full of connections
        // that ended, whose frames still run; they hold no place.
        {"the table full, one of them ended", {{a, 2}, {b, 3}, {c, 3}, {d, 3}}, {{b, 1}}, {},
         ETcpAdmission::Taken, {}},
        {"the table full, most of them ended", {{b, 3}, {c, 3}}, {{a, 2}, {d, 4}}, {}, ETcpAdmission::Taken, {}},
        {"every place held by a live connection", {{a, 2}, {b, 3}, {c, 3}, {d, 3}, {"10.0.0.5", 1}}, {{b, 1}}, {{b, 1}},
         ETcpAdmission::AllPlacesTaken, {}},
        {"those ended at their bound in all, one lingers", {{b, 3}, {c, 3}, {d, 3}}, {{a, 2}, {b, 3}, {c, 3}},
         {{c, 1}}, ETcpAdmission::Taken, {std::nullopt}},
        {"those ended at their bound in all, none lingers", {{b, 3}, {c, 3}, {d, 3}}, {{a, 2}, {b, 3}, {c, 3}},
         {}, ETcpAdmission::AllEndingFull, {std::nullopt}},
        // Few live hosts, each address under its own bound: those ended still
        // have their bound in all, however many places are free.
        {"few live, those ended at their bound in all", {{b, 1}}, {{b, 2}, {c, 3}, {d, 3}}, {},
         ETcpAdmission::AllEndingFull, {std::nullopt}},
        {"the table full and its address past the bound, its own ended", {{a, 1}, {b, 3}, {c, 3}}, {{a, 5}},
         {{a, 1}}, ETcpAdmission::Taken, {a}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zelvo::TcpAdmission admission(kMax, kLeaving, kPerAddress, kLeavingPerAddress);
        Places places;
        places.held = k.held;
        places.leaving = k.leaving;
        places.lingering = k.lingering;
        EXPECT_EQ(admission.admit(places, a), k.result);
        EXPECT_EQ(places.roomMadeFor, k.roomMadeFor);
    }
}

}  // namespace tcp_admission_test
