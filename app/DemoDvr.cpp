#include "app/DemoDvr.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "app/platform/DemoFolder.h"
#include "camera/ImageChecksum.h"
#include "camsim/CameraDescription.h"
#include "dvrd/DvrServer.h"

namespace kes {
namespace {

// What hangs on the demo DVR's ports: a few camera types on the serial ports, and one camera
// without a type letter on every coax channel.
struct DemoPort {
    int32_t number;
    std::vector<const char*> cameras;
};
const DemoPort kDemoPorts[] = {
    {1, {"id=1,type=M,form=A"}},
    {2, {"id=1,type=B,form=A", "id=2,type=D,form=B", "id=3,type=S,form=N"}},
    {3, {"id=1,type=B,form=A"}},
};
constexpr int32_t kFirstCoaxPort = 11, kLastCoaxPort = 26;

// Sample images whose names fit the demo cameras (Rev2.0): type B, M, D, S and coax.
const char* const kDemoImages[] = {"R2460B_V02.bin", "R2460AF_V2.bin", "R2460VD_V2.bin",
                                   "R2460BM_V2.bin", "R2460PAF_2.bin"};
constexpr size_t kDemoImageSize = 12 * 1024;  // twelve blocks: a short but visible transfer

std::string RandomPassword() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string password;
    for (int i = 0; i < 5; ++i) password += static_cast<char>('0' + digit(random));
    return password;
}

// Writes a sample image; its line of the folder's SHA256SUMS, as sha256sum writes it, in *sums.
bool WriteImage(const std::filesystem::path& path, uint32_t seed, std::string* sums) {
    std::vector<uint8_t> bytes(kDemoImageSize);
    std::mt19937 generator(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator() & 0xFF);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The digests of the bytes as made, as a vendor's release lists them: the demo's upgrades
    // are verified against them.
    *sums += Sha256Hex(bytes) + "  " + path.filename().string() + "\n";
    return static_cast<bool>(out);
}

}  // namespace

struct DemoDvr::Impl {
    std::unique_ptr<dvrd::DvrServer> server;
    std::filesystem::path folder;  // the sample images'; empty when none could be made
};

std::unique_ptr<DemoDvr> DemoDvr::Start(const std::string& password, std::string* error,
                                        const link::Timings& timings) {
    std::unique_ptr<DemoDvr> demo(new DemoDvr);
    demo->impl_ = std::make_unique<Impl>();
    demo->password_ = password.empty() ? RandomPassword() : password;

    dvrd::DvrConfig config;
    config.listenAddress = "127.0.0.1";
    config.listenPort = 0;
    config.timings = timings;
    config.log = [](const std::string&) {};  // the demo's DVR keeps quiet
    auto user = dvrd::MakeUserEntry("admin", demo->password_);
    if (!user) {
        *error = "cannot prepare the demo user";
        return nullptr;
    }
    config.users.push_back(std::move(*user));
    auto addPort = [&](int32_t number, const std::vector<const char*>& cameras) {
        dvrd::PortEntry entry;
        entry.number = number;
        for (const char* description : cameras) {
            camsim::CameraConfig camera;
            std::string why;
            if (!camsim::ParseCameraDescription(description, &camera, &why)) {
                *error = why;
                return false;
            }
            camera.strict = true;  // a demo camera refuses what a real one would
            entry.cameras.push_back(camera);
        }
        config.ports[number] = std::move(entry);
        return true;
    };
    for (const auto& port : kDemoPorts)
        if (!addPort(port.number, port.cameras)) return nullptr;
    for (int32_t number = kFirstCoaxPort; number <= kLastCoaxPort; ++number)
        if (!addPort(number, {"id=1,type=none,form=A"})) return nullptr;

    demo->impl_->server = std::make_unique<dvrd::DvrServer>(std::move(config));
    demo->port_ = demo->impl_->server->Start(error);
    if (demo->port_ == 0) return nullptr;
    demo->fingerprint_ = demo->impl_->server->Fingerprint();

    const std::filesystem::path folder = MakeDemoFolder();
    if (!folder.empty()) {
        demo->impl_->folder = folder;
        demo->folder_ = folder.string();
        uint32_t seed = 1;
        std::string sums;
        for (const char* name : kDemoImages) {
            const auto path = folder / name;
            if (WriteImage(path, seed++, &sums) && demo->imagePath_.empty())
                demo->imagePath_ = path.string();
        }
        // As sha256sum writes it: line ends of "\n" alone, on Windows too.
        std::ofstream(folder / kSumsFileName, std::ios::binary) << sums;
    }
    return demo;
}

DemoDvr::~DemoDvr() {
    if (impl_ && impl_->server) impl_->server->Stop();
    if (impl_ && !impl_->folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(impl_->folder, ec);
    }
}

std::string DemoDvr::Describe() const {
    std::ostringstream text;
    text << "Demo DVR on 127.0.0.1:" << port_ << ", user admin (its password is filled in).\n"
         << "  TLS key " << fingerprint_ << " (trusted for this run).\n"
         << "  COM1: camera 1 (AF).  COM2: cameras 1 (B), 2 (D), 3 (S).  COM3: camera 1 (B).\n"
         << "  CoC: one camera on each channel CH1..CH16.\n";
    if (!folder_.empty())
        text << "  Sample firmware images for Rev2.0 cameras: " << (impl_->folder / "").string()
             << "\n"
             << "  (R2460B_V02.bin fits camera 1 on COM2 and COM3; SHA256SUMS beside them\n"
             << "  lists their checksums, so an upgrade checks the image first.)\n";
    return text.str();
}

}  // namespace kes
