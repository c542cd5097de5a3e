// Which newcomers the host port takes: below both caps, or once ended
// connections made room; one address at its cap is turned away while
// others are still taken.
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

constexpr std::size_t kMax = 8, kPerAddress = 3;

// Connections by address: those kept, and of them those that ended and
// only linger (a room-making frees them).
struct Places final : zelvo::ITcpPlaces {
    std::map<std::string, std::size_t> kept, lingering;
    std::vector<std::optional<std::string>> roomMadeFor;

    std::size_t taken() override {
        std::size_t all = 0;
        for (const auto& [address, count] : kept) all += count;
        return all;
    }
    std::size_t takenBy(const std::string& address) override { return kept[address]; }
    void makeRoom(const char* address) override {
        roomMadeFor.push_back(address ? std::optional<std::string>(address) : std::nullopt);
        for (auto& [each, count] : lingering) {
            if (address && each != address) continue;
            kept[each] -= count;
            count = 0;
        }
    }
};

}  // namespace

TEST(TcpAdmission, ANewcomerIsTakenBelowBothCapsOrOnceEndedConnectionsMadeRoom) {
    const std::string a = "10.0.0.1", b = "10.0.0.2";
    using Room = std::vector<std::optional<std::string>>;
    struct Case {
        const char* name;
        std::map<std::string, std::size_t> kept, lingering;
        ETcpAdmission result;
        Room roomMadeFor;
    };
    const Case cases[] = {
        {"room everywhere", {{a, 2}, {b, 1}}, {}, ETcpAdmission::Taken, {}},
        {"its address at the cap", {{a, 3}, {b, 1}}, {}, ETcpAdmission::AddressPlacesTaken, {a}},
        {"its address at the cap, one of them ended", {{a, 3}, {b, 1}}, {{a, 1}}, ETcpAdmission::Taken, {a}},
        {"another address's ended ones make no room for it", {{a, 3}, {b, 3}}, {{b, 2}},
         ETcpAdmission::AddressPlacesTaken, {a}},
        {"another address at its cap", {{a, 0}, {b, 3}}, {}, ETcpAdmission::Taken, {}},
        {"every place taken", {{a, 2}, {b, 3}, {"10.0.0.3", 3}}, {}, ETcpAdmission::AllPlacesTaken, {std::nullopt}},
        {"every place taken, one of any address ended", {{a, 2}, {b, 3}, {"10.0.0.3", 3}}, {{b, 1}},
         ETcpAdmission::Taken, {std::nullopt}},
        {"every place taken and its address at the cap, its own ended", {{a, 3}, {b, 3}, {"10.0.0.3", 2}},
         {{a, 1}}, ETcpAdmission::Taken, {std::nullopt}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zelvo::TcpAdmission admission(kMax, kPerAddress);
        Places places;
        places.kept = k.kept;
        places.lingering = k.lingering;
        EXPECT_EQ(admission.admit(places, a), k.result);
        EXPECT_EQ(places.roomMadeFor, k.roomMadeFor);
    }
}

}  // namespace tcp_admission_test
