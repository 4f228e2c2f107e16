#include "vornlib/vornlib/vorndevice/config.h"

#include "vornlib/vornlib/log.h"

namespace vornlib {

// Bodies land in the next commits; until then every operation refuses.
namespace {
[[noreturn]] void notYet() {
    throw NotImplementedError("not implemented yet");
}
}  // namespace

vornlog::Logger& config_logger() {
    ensure_package_loaded();
    return vornlog::getLogger("vornlib.vornlib.vorndevice.config");
}

Value Items::to_value() const {
    return Value::items_record(type_name(), items());
}
std::string Items::to_text() const {
    notYet();
}
std::string Items::to_representation() const {
    notYet();
}
ValueMap Items::to_json_map() const {
    notYet();
}
std::string Items::to_json(const JsonSettings&) const {
    notYet();
}
std::string Items::to_json(JsonPack, const JsonSettings&) {
    notYet();
}
std::string Items::to_json(const std::function<void()>&, const JsonSettings&) {
    notYet();
}
Value _to_json(const Value&) {
    notYet();
}
void _checkType(const Value&, std::initializer_list<Value::Kind>) {
    notYet();
}
DateTime _datetimeFromIsoFormat(std::string_view) {
    notYet();
}

std::uint8_t DisplayAccuracy::pack_byte() const {
    return static_cast<std::uint8_t>((digits & 7) | ((mode & 3) << 3));
}
DisplayAccuracy DisplayAccuracy::decode(std::uint8_t) {
    notYet();
}
std::string DisplayAccuracy::record_format(int, int) {
    notYet();
}
void DisplayAccuracy::from_json(const Value&) {
    notYet();
}
void DisplayAccuracy::from_json(std::string_view) {
    notYet();
}
ValueFields DisplayAccuracy::items() const {
    return {{"digits", digits}, {"mode", mode}, {"fmt", fmt}};
}

void ChannelConfigBase::from_json(const Value&) {
    notYet();
}
void ChannelConfigBase::from_json(std::string_view) {
    notYet();
}
ValueFields ChannelConfigBase::items() const {
    notYet();
}
void ChannelConfigBase::base_from_json(const Value&) {
    notYet();
}

Bytes ConversionFactors::pack() const {
    notYet();
}
ValueFields ConversionFactors::items() const {
    notYet();
}

std::shared_ptr<DeviceConfig> DeviceConfig::unpack(std::span<const std::uint8_t>) {
    notYet();
}
std::shared_ptr<DeviceConfig> DeviceConfig::by_identification(long long) {
    notYet();
}
Bytes DeviceConfig::_pack_str(std::string_view, std::optional<std::size_t>) {
    notYet();
}
Bytes DeviceConfig::pack() {
    throw NotImplementedError("Subclasses should implement this");
}
DeviceConfig& DeviceConfig::unpack_from(std::span<const std::uint8_t>) {
    notYet();
}

ValueFields DeviceUserConfig_2::ChannelConfig::items() const {
    notYet();
}
Bytes DeviceUserConfig_2::pack() {
    notYet();
}
DeviceUserConfig_2& DeviceUserConfig_2::unpack_from(std::span<const std::uint8_t>) {
    notYet();
}
ValueFields DeviceUserConfig_2::items() const {
    notYet();
}

ValueFields DeviceUserConfig_1::ChannelConfig::items() const {
    notYet();
}
Bytes DeviceUserConfig_1::pack() {
    notYet();
}
DeviceUserConfig_1& DeviceUserConfig_1::unpack_from(std::span<const std::uint8_t>) {
    notYet();
}
ValueFields DeviceUserConfig_1::items() const {
    notYet();
}

Bytes DeviceCalibrationConfig_1::Signature::pack() const {
    notYet();
}
void DeviceCalibrationConfig_1::Signature::from_json(const Value&) {
    notYet();
}
void DeviceCalibrationConfig_1::Signature::from_json(std::string_view) {
    notYet();
}
ValueFields DeviceCalibrationConfig_1::Signature::items() const {
    notYet();
}
void DeviceCalibrationConfig_1::ChannelConfig::from_json(const Value&) {
    notYet();
}
ValueFields DeviceCalibrationConfig_1::ChannelConfig::items() const {
    notYet();
}

DeviceCalibrationConfig_1::SignatureGeneratorScope::SignatureGeneratorScope(
    DeviceCalibrationConfig_1& rec, SignatureGenerator fn)
    : rec_(&rec), previous_(std::move(rec.sg_)) {
    rec.sg_ = std::move(fn);
}
DeviceCalibrationConfig_1::SignatureGeneratorScope::SignatureGeneratorScope(
    SignatureGeneratorScope&& other) noexcept
    : rec_(other.rec_), previous_(std::move(other.previous_)) {
    other.rec_ = nullptr;
}
DeviceCalibrationConfig_1::SignatureGeneratorScope::~SignatureGeneratorScope() {
    if (rec_) rec_->sg_ = std::move(previous_);
}

Bytes DeviceCalibrationConfig_1::pack() {
    notYet();
}
Bytes DeviceCalibrationConfig_1::pack(const SignatureGenerator&) {
    notYet();
}
DeviceCalibrationConfig_1::SignatureGeneratorScope DeviceCalibrationConfig_1::signature_generator(
    SignatureGenerator fn) {
    return SignatureGeneratorScope(*this, std::move(fn));
}
std::pair<DeviceCalibrationConfig_1::Signature, Bytes>
DeviceCalibrationConfig_1::signature_verification() const {
    notYet();
}
DeviceCalibrationConfig_1& DeviceCalibrationConfig_1::unpack_from(std::span<const std::uint8_t>) {
    notYet();
}
void DeviceCalibrationConfig_1::from_json(const Value&) {
    notYet();
}
void DeviceCalibrationConfig_1::from_json(std::string_view) {
    notYet();
}
ValueFields DeviceCalibrationConfig_1::items() const {
    notYet();
}
Bytes DeviceCalibrationConfig_1::pack_with(const SignatureGenerator*) {
    notYet();
}

}  // namespace vornlib
