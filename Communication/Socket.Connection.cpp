#include "Socket.Connection.h"
