// Screenshot frames for the stand-in's page streams: real PNG files (zlib from Node's standard
// library) showing the page id, a clock and a bar that moves with every frame, so that a viewer
// can tell one frame from the next.
import zlib from 'node:zlib';

export const FRAME_WIDTH = 640;
export const FRAME_HEIGHT = 400;

// 5x7 glyphs, one hex pair per row, the low five bits drawn left to right.
const GLYPHS = {
  0: '0e11131519110e', 1: '040c040404040e', 2: '0e11010204081f', 3: '1f02040201110e',
  4: '02060a121f0202', 5: '1f101e0101110e', 6: '0608101e11110e', 7: '1f010204080808',
  8: '0e11110e11110e', 9: '0e11110f01020c',
  A: '0e1111111f1111', B: '1e11111e11111e', C: '0e11101010110e', D: '1c12111111121c',
  E: '1f10101e10101f', F: '1f10101e101010', G: '0e11101711110f', H: '1111111f111111',
  I: '0e04040404040e', J: '0702020202120c', K: '11121418141211', L: '1010101010101f',
  M: '111b1515111111', N: '11111915131111', O: '0e11111111110e', P: '1e11111e101010',
  Q: '0e11111115120d', R: '1e11111e141211', S: '0f10100e01011e', T: '1f040404040404',
  U: '1111111111110e', V: '11111111110a04', W: '1111111515150a', X: '11110a040a1111',
  Y: '1111110a040404', Z: '1f01020408101f',
  '-': '0000001f000000', ':': '000c0c000c0c00', '.': '00000000000c0c', _: '0000000000001f',
  '/': '00010204081000', ' ': '00000000000000', '?': '0e110102040004',
};

function glyphRows(ch) {
  const hex = (GLYPHS[ch.toUpperCase()] || GLYPHS['?']);
  const rows = [];
  for (let i = 0; i < 14; i += 2) rows.push(parseInt(hex.slice(i, i + 2), 16));
  return rows;
}

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

// Node 18 (Debian 12's) has no zlib.crc32.
function crc32(buffers) {
  let c = -1;
  for (const buf of buffers) {
    for (let i = 0; i < buf.length; i += 1) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  }
  return (c ^ -1) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32([head.subarray(4), data]), 0);
  return Buffer.concat([head, data, tail]);
}

/** Encodes 8-bit RGB pixels (width * height * 3 bytes, rows top down) as a PNG file. */
export function encodePng(width, height, rgb) {
  const stride = width * 3;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (stride + 1)] = 0; // filter: none
    rgb.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw, { level: 3 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * Gives a stored screenshot the number `n` where no viewer looks (a JPEG comment, a PNG text chunk),
 * so that frames sent in turn from a few stored ones are never byte for byte the same, like a live page's.
 */
export function markFrame(bytes, mime, n) {
  const label = Buffer.from('frame ' + n, 'latin1');
  if (mime === 'image/jpeg' && bytes[0] === 0xff && bytes[1] === 0xd8) {
    const comment = Buffer.alloc(4);
    comment.writeUInt16BE(0xfffe, 0);
    comment.writeUInt16BE(label.length + 2, 2);
    return Buffer.concat([bytes.subarray(0, 2), comment, label, bytes.subarray(2)]);
  }
  if (mime === 'image/png' && bytes.length > 33) {
    // after the signature (8 bytes) and the header chunk (25)
    return Buffer.concat([bytes.subarray(0, 33), chunk('tEXt', Buffer.concat([Buffer.from('Comment\0'), label])), bytes.subarray(33)]);
  }
  return bytes;
}

class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.rgb = Buffer.alloc(width * height * 3);
  }

  rect(x0, y0, w, h, [r, g, b]) {
    const xa = Math.max(0, x0);
    const xb = Math.min(this.width, x0 + w);
    const ya = Math.max(0, y0);
    const yb = Math.min(this.height, y0 + h);
    if (xa >= xb || ya >= yb) return;
    // paint one row, then copy it down: the background is most of the work
    const first = (ya * this.width + xa) * 3;
    for (let i = first; i < first + (xb - xa) * 3; i += 3) {
      this.rgb[i] = r;
      this.rgb[i + 1] = g;
      this.rgb[i + 2] = b;
    }
    for (let y = ya + 1; y < yb; y += 1) {
      this.rgb.copyWithin((y * this.width + xa) * 3, first, first + (xb - xa) * 3);
    }
  }

  text(x, y, scale, value, colour) {
    for (const ch of value) {
      glyphRows(ch).forEach((bits, row) => {
        for (let col = 0; col < 5; col += 1) {
          if (bits & (0x10 >> col)) this.rect(x + col * scale, y + row * scale, scale, scale, colour);
        }
      });
      x += 6 * scale;
    }
  }
}

// A colour of its own for each page, so two streams do not look alike.
function pageColour(pageId) {
  let h = 0;
  for (const ch of String(pageId)) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return [40 + (h % 60), 40 + ((h >>> 8) % 60), 70 + ((h >>> 16) % 80)];
}

/** One frame of a page's stream as PNG bytes: `n` is the frame number, `time` a Date. */
export function renderFrame(pageId, n, time, { width = FRAME_WIDTH, height = FRAME_HEIGHT } = {}) {
  const canvas = new Canvas(width, height);
  canvas.rect(0, 0, width, height, pageColour(pageId));
  canvas.rect(0, 0, width, 56, [20, 22, 28]);
  canvas.text(16, 14, 4, String(pageId).slice(0, 24), [240, 240, 240]);
  const clock = time.toISOString().slice(11, 21);
  canvas.text(16, 90, 6, clock, [255, 255, 255]);
  canvas.text(16, 160, 3, 'FRAME ' + n, [220, 220, 220]);
  const barWidth = Math.floor(width / 5);
  const travel = width - barWidth;
  const step = n % 40;
  const x = Math.round(((step < 20 ? step : 40 - step) / 20) * travel);
  canvas.rect(0, height - 60, width, 40, [30, 30, 30]);
  canvas.rect(x, height - 60, barWidth, 40, [13, 110, 253]);
  return encodePng(width, height, canvas.rgb);
}
