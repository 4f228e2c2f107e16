// A German default locale for the time of a test (a decimal comma, a
// thousands point), and the one before it back afterwards: the number texts
// of the editors and validators must not follow it.
#pragma once

#include <QLocale>

namespace vorntest {

class GermanLocale {
  public:
    GermanLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    ~GermanLocale() { QLocale::setDefault(saved_); }
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

  private:
    const QLocale saved_;
};

}  // namespace vorntest
