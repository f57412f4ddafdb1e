# A native host module: tallowmere._host_native makes its functions on this
# module (src/host/tallowmere/functions/rotations/batch_references/_libm.cpp).
from tallowmere._host_native import _install

_install(__name__)
del _install
