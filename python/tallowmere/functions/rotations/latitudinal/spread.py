# A native host module: tallowmere._host_native makes its classes and
# functions on this module (src/host/tallowmere/functions/rotations/latitudinal/spread.cpp).
from tallowmere._host_native import _install

_install(__name__)
del _install
