# A native host module: tallowmere._host_native makes its classes and
# functions on this module (src/host/tallowmere/functions/rotations/numerical/clip.cpp).
from tallowmere._host_native import _install

_install(__name__)
del _install
