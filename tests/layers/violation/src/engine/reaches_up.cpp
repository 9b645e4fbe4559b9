// A file of the lowest layer that includes the run's configuration and a Qt header: the layer
// check must refuse it.
#include <QString>

#include "run/config/config.hpp"
