// Utility classes are collected from the component sources and the browser
// scripts, so only what the console uses ends up in the stylesheet.
const path = require('path');

const consoleDir = path.join(__dirname, '..');

module.exports = {
  darkMode: 'class',
  content: [
    path.join(consoleDir, '*.cpp'),
    path.join(consoleDir, '*.h'),
    path.join(consoleDir, 'static', '*.js'),
  ],
  theme: {
    extend: {
      fontFamily: {
        sans: ['Inter', 'system-ui', 'sans-serif'],
      },
      animation: {
        float: 'float 6s ease-in-out infinite',
        'fade-in': 'fade-in 0.3s ease-out',
      },
      keyframes: {
        float: {
          '0%, 100%': { transform: 'translateY(0)' },
          '50%': { transform: 'translateY(-10px)' },
        },
        'fade-in': {
          '0%': { opacity: '0' },
          '100%': { opacity: '1' },
        },
      },
    },
  },
  plugins: [],
};
