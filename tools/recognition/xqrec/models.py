"""The three models. Only operators OpenCV 4.6's DNN runs: Conv, BatchNormalization, Relu,
Sigmoid, Mul, Add, Concat, Reshape, Transpose, Gemm, Upsample/Resize (nearest)."""
import torch
import torch.nn as nn
import torch.nn.functional as F


def conv(cin, cout, s=1, k=3):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def dws(cin, cout, s=1, dil=1):
    """Depthwise 3 x 3 then pointwise, each with batch norm and ReLU."""
    return nn.Sequential(
        nn.Conv2d(cin, cin, 3, s, dil, dilation=dil, groups=cin, bias=False), nn.BatchNorm2d(cin), nn.ReLU(inplace=True),
        nn.Conv2d(cin, cout, 1, 1, 0, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class PoseNet(nn.Module):
    """[1,3,256,256] -> x scores [1,4,512], y scores [1,4,512] (SimCC: 512 bins of half a pixel)."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            conv(3, 24, 2), dws(24, 32, 2), dws(32, 48), dws(48, 64, 2), dws(64, 64),
            dws(64, 96, 2), dws(96, 96), dws(96, 128, 2), dws(128, 128), dws(128, 128, dil=2))
        self.kp = nn.Conv2d(128, 4 * 16, 1)
        self.embed = nn.Linear(16 * 64, 256)
        self.hx = nn.Linear(256, 512)
        self.hy = nn.Linear(256, 512)

    def forward(self, x):
        # batch sizes stay -1 in reshapes so that the exported graph holds no shape arithmetic
        f = self.kp(self.body(x))                # [b, 64, 8, 8]
        f = f.reshape(-1, 16 * 64)
        e = F.relu(self.embed(f))
        return self.hx(e).reshape(-1, 4, 512), self.hy(e).reshape(-1, 4, 512)


class Residual(nn.Module):
    """Two full 3 x 3 convolutions added to their input. The second batch norm starts at zero, so
    a new block passes its input through unchanged until training gives it something to add."""

    def __init__(self, c):
        super().__init__()
        self.a = conv(c, c)
        self.b = nn.Sequential(nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c))
        nn.init.zeros_(self.b[1].weight)

    def forward(self, x):
        return F.relu(x + self.b(self.a(x)))


class LayoutNet(nn.Module):
    """[1,3,630,560] -> [1,90,16] class scores per point (stride 64 gives the 10 x 9 grid)."""

    def __init__(self):
        super().__init__()
        # the characters are about 32 pixels high in the input; the stem keeps a brush stroke's
        # detail in 16 channels at half the size, and full convolutions follow from stride 8 on
        self.stem = conv(3, 16, 2)
        self.body = nn.Sequential(
            conv(16, 32, 2), dws(32, 48, 2), conv(48, 64), dws(64, 96, 2), conv(96, 96),
            dws(96, 128, 2), conv(128, 128), dws(128, 160, 2), dws(160, 160), dws(160, 160))
        # residual blocks at stride 16 (a character spans about two cells) and on the grid itself,
        # where a point also sees its neighbours
        self.res16 = nn.Sequential(Residual(128), Residual(128))
        self.res32 = nn.Sequential(Residual(160), Residual(160))
        self.head = nn.Conv2d(160, 16, 1)

    def forward(self, x):
        f = self.res16(self.body[:7](self.stem(x)))
        f = self.res32(self.body[7:](f))
        f = self.head(f)                         # [b, 16, 10, 9]
        return f.reshape(-1, 16, 90).transpose(1, 2)


STRIDE = 16
GRID = 640 // STRIDE


class DetNet(nn.Module):
    """[1,3,640,640] -> [1,19,1601]: 1600 piece candidates on a stride-16 grid, then one board candidate."""

    def __init__(self):
        super().__init__()
        self.s8 = nn.Sequential(conv(3, 24, 2), dws(24, 48, 2), dws(48, 64, 2), dws(64, 64))
        self.s16 = nn.Sequential(dws(64, 96, 2), dws(96, 128), dws(128, 128))
        self.s32 = nn.Sequential(dws(128, 192, 2), dws(192, 192))
        self.fuse = nn.Sequential(dws(128 + 192, 160), dws(160, 160))
        self.piece = nn.Conv2d(160, 4 + 15, 1)   # box, then background and the 14 pieces
        self.board_body = nn.Sequential(dws(192, 96, 2), conv(96, 32, 2))  # [b, 32, 5, 5]
        self.board = nn.Linear(32 * 25, 5)
        ys, xs = torch.meshgrid(torch.arange(GRID), torch.arange(GRID), indexing="ij")
        self.register_buffer("gx", xs.reshape(1, 1, GRID * GRID).float())
        self.register_buffer("gy", ys.reshape(1, 1, GRID * GRID).float())

    def raw(self, x):
        f16 = self.s16(self.s8(x))
        f32 = self.s32(f16)
        up = F.interpolate(f32, scale_factor=2.0, mode="nearest")
        p = self.piece(self.fuse(torch.cat([f16, up], 1))).reshape(-1, 19, GRID * GRID)
        bo = self.board(self.board_body(f32).reshape(-1, 32 * 25))
        return p, bo

    def decode(self, p, bo):
        t = torch.sigmoid(p[:, 0:4])
        # class scores: softmax over background and the pieces, the background dropped
        prob = torch.softmax(p[:, 4:19].transpose(1, 2), -1).transpose(1, 2)
        cx = (self.gx + t[:, 0:1] * 2.0 - 0.5) * STRIDE
        cy = (self.gy + t[:, 1:2] * 2.0 - 0.5) * STRIDE
        w = (t[:, 2:3] * 4.0) * (t[:, 2:3] * 4.0) * STRIDE
        h = (t[:, 3:4] * 4.0) * (t[:, 3:4] * 4.0) * STRIDE
        zero = prob[:, 0:1] * 0.0
        pieces = torch.cat([cx, cy, w, h, prob[:, 1:15], zero], 1)       # [b, 19, 1600]
        tb = torch.sigmoid(bo).reshape(-1, 5, 1)
        bbox = tb[:, 0:4] * 640.0
        zeros14 = torch.cat([tb[:, 4:5] * 0.0] * 14, 1)
        board = torch.cat([bbox, zeros14, tb[:, 4:5]], 1)              # [b, 19, 1]
        return torch.cat([pieces, board], 2)

    def forward(self, x):
        p, bo = self.raw(x)
        return self.decode(p, bo)
