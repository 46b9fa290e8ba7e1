// An IPv4 address field: four fields of 0..255 in one frame, as the DVR address box. A field
// may be empty; the address is usable only when all four are filled.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>
#include <optional>

class QLineEdit;

namespace kes::ui {

class IpAddressEdit final : public QFrame {
    Q_OBJECT
  public:
    using Fields = std::array<std::optional<uint8_t>, 4>;

    explicit IpAddressEdit(QWidget* parent = nullptr);

    // The four fields in order; an empty field is nullopt.
    Fields GetFields() const;
    bool AllFilled() const;
    void SetFields(const Fields& fields);
    // Empties all four fields.
    void ClearAddress();
    QLineEdit* Field(int index) const { return fields_[static_cast<size_t>(index)]; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void UpdateLook();

    std::array<QLineEdit*, 4> fields_{};
};

}  // namespace kes::ui
