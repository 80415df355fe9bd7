import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import { useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';

const SIZES = { sm: 'h-8 w-8 text-xs', md: 'h-10 w-10 text-sm', lg: 'h-12 w-12 text-base' };

export function userInitials(user: Pick<UserEntity, 'initials' | 'nome' | 'nome_completo'>): string {
  if (user.initials) return user.initials;
  const name = (user.nome_completo || user.nome || '').trim();
  if (!name) return '??';
  const words = name.split(/\s+/);
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[words.length - 1][0]).toUpperCase();
}

export function UserAvatar({ size = 'md', showName = true, className = '' }: { size?: 'sm' | 'md' | 'lg'; showName?: boolean; className?: string }) {
  const user = useAuthStore((s) => s.user);
  const logout = useAuthStore((s) => s.logout);
  const navigate = useNavigate();
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [imageFailed, setImageFailed] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  if (!user) return null;
  const image = user.avatar || user.img || user.foto;
  const go = (path: string) => {
    setOpen(false);
    navigate(path);
  };

  return (
    <div ref={box} className={cn('relative flex items-center gap-3', className)}>
      {showName && (
        <div className="text-right leading-tight">
          <div className="text-sm font-medium text-gray-800" data-testid="user-name">
            {user.nome_completo || user.nome}
          </div>
          {user.email && <div className="text-xs text-gray-500">{user.email}</div>}
        </div>
      )}
      <button
        type="button"
        aria-label={t('Menu do usuário')}
        onClick={() => setOpen((o) => !o)}
        className={cn('flex items-center justify-center overflow-hidden rounded-full bg-accent font-semibold text-white', SIZES[size])}
      >
        {image && !imageFailed ? (
          <img src={image} alt="" className="h-full w-full object-cover" onError={() => setImageFailed(true)} />
        ) : (
          <span>{userInitials(user)}</span>
        )}
      </button>
      {open && (
        <div role="menu" className="absolute right-0 top-full z-50 mt-2 w-48 rounded-md border bg-white py-1 shadow-lg">
          <MenuItem onClick={() => go('/queue')}>{t('Fila')}</MenuItem>
          <MenuItem onClick={() => go('/monitor')}>{t('Monitoramentos')}</MenuItem>
          <MenuItem onClick={() => go('/logs')}>{t('Logs')}</MenuItem>
          <MenuItem onClick={() => go('/settings')}>{t('Configurações')}</MenuItem>
          <hr className="my-1" />
          <MenuItem
            onClick={async () => {
              setOpen(false);
              await logout();
              navigate('/');
            }}
          >
            {t('Sair')}
          </MenuItem>
        </div>
      )}
    </div>
  );
}

function MenuItem({ onClick, children }: { onClick: () => void; children: React.ReactNode }) {
  return (
    <button type="button" role="menuitem" onClick={onClick} className="block w-full px-4 py-2 text-left text-sm hover:bg-gray-100">
      {children}
    </button>
  );
}
